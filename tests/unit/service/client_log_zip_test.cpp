// The logs for the lab server: which files go into the archive under which
// bare names, and what is left out (links, other files, oversized ones).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "service/localserver/client_log_zip.h"
#include "tests/support/temp_root.h"

namespace kestrum {
namespace {

using testing::TempRoot;

// The names of the archive's entries, from its central directory.
std::vector<std::string> EntryNames(const TBytes& AArchive) {
  const std::string bytes(AArchive.begin(), AArchive.end());
  std::vector<std::string> names;
  for (std::size_t at = bytes.find("PK\x01\x02"); at != std::string::npos; at = bytes.find("PK\x01\x02", at + 4)) {
    const auto word = [&](std::size_t offset) {
      return static_cast<std::size_t>(static_cast<unsigned char>(bytes[at + offset])) |
             static_cast<std::size_t>(static_cast<unsigned char>(bytes[at + offset + 1])) << 8;
    };
    names.push_back(bytes.substr(at + 46, word(28)));
  }
  return names;
}

TEST(ClientLogZip, TheLogsGoInUnderTheirBareNamesInOrder) {
  TempRoot root;
  for (const char* name : {"Logs/ks.log", "Logs/ks.bak", "Logs/Waic/waic.log", "Logs/stationdesk.log",
                           "Logs/stationdesk.7.log", "Logs/stationdesk.3.bak", "Logs/stationdesk.3.log",
                           "Logs/other.log", "Logs/stationdesk.log.old", "Logs/Autoreg.log"}) {
    root.WriteFile(name, std::string("lines of ") + name + "\n");
  }
  const TClientLogZip zip = ZipClientLogs(root / "Logs/");
  EXPECT_TRUE(zip.Complete);
  EXPECT_EQ(EntryNames(zip.Archive),
            (std::vector<std::string>{"ks.log", "ks.bak", "waic.log", "stationdesk.log", "stationdesk.3.log",
                                      "stationdesk.7.log", "stationdesk.3.bak"}));
}

TEST(ClientLogZip, ALinkOrAnOversizedLogIsLeftOutAndTheArchiveSaysItIsIncomplete) {
  TempRoot root;
  root.WriteFile("Logs/ks.log", "the service's log\n");
  root.WriteFile("secret", "root's secret\n");
  // StationDesk's account writes its own log: a link to a file of root's is not followed.
  std::filesystem::create_symlink(root / "secret", root / "Logs/stationdesk.log");
  root.WriteFile("Logs/stationdesk.2.log", std::string(4096, 'x'));
  const TClientLogZip zip = ZipClientLogs(root / "Logs/", 1024);
  EXPECT_FALSE(zip.Complete);
  EXPECT_EQ(EntryNames(zip.Archive), std::vector<std::string>{"ks.log"});
  const std::string bytes(zip.Archive.begin(), zip.Archive.end());
  EXPECT_EQ(bytes.find("root's secret"), std::string::npos);
  ASSERT_EQ(zip.Errors.size(), 2u);
  EXPECT_NE(zip.Errors[0].find("stationdesk.log: a symbolic link"), std::string::npos) << zip.Errors[0];
  EXPECT_NE(zip.Errors[1].find("stationdesk.2.log: larger than 1024 bytes"), std::string::npos) << zip.Errors[1];
}

TEST(ClientLogZip, NoLogsFolderGivesAnEmptyCompleteAnswer) {
  TempRoot root;
  const TClientLogZip zip = ZipClientLogs(root / "Logs/");
  EXPECT_TRUE(zip.Complete);
  EXPECT_TRUE(zip.Archive.empty());
}

}  // namespace
}  // namespace kestrum
