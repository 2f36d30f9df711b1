// Error events go to the journal with the event id as a field. The journal's
// socket is faked in a child process that has a private /run of its own.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <vector>

#include "platform/linux/journal_event_log.h"
#include "tests/support/temp_root.h"

namespace kestrum::platform {
namespace {

// The datagram one ReportError sends, as the journal would receive it; nullopt
// when this machine does not allow a private mount namespace.
std::optional<std::string> JournalDatagram(std::string_view source, std::uint32_t id, std::string_view text) {
  testing::TempRoot root;
  std::filesystem::create_directories(root / "run/systemd/journal");
  int channel[2];
  if (pipe(channel) != 0) return std::nullopt;
  const pid_t child = fork();
  if (child == 0) {
    close(channel[0]);
    const int journal = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    (root / "run/systemd/journal/socket").copy(address.sun_path, sizeof address.sun_path - 1);
    if (journal < 0 || bind(journal, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount((root / "run").c_str(), "/run", nullptr, MS_BIND, nullptr) != 0) {
      _exit(2);
    }
    TJournalEventLog().ReportError(source, id, text);
    char buffer[8192];
    const ssize_t count = recv(journal, buffer, sizeof buffer, MSG_DONTWAIT);
    if (count <= 0) _exit(4);
    _exit(write(channel[1], buffer, static_cast<std::size_t>(count)) == count ? 0 : 3);
  }
  close(channel[1]);
  std::string datagram;
  char buffer[8192];
  for (ssize_t count; (count = read(channel[0], buffer, sizeof buffer)) > 0;) datagram.append(buffer, count);
  close(channel[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 2) return std::nullopt;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "no datagram reached the journal socket";
  return datagram;
}

// The fields of a datagram of the journal's native protocol: "NAME=value\n", or
// "NAME\n" followed by a 64-bit little-endian length, the value and "\n".
std::multimap<std::string, std::string> Fields(const std::string& datagram) {
  std::multimap<std::string, std::string> fields;
  std::size_t pos = 0;
  while (pos < datagram.size()) {
    const std::size_t end = datagram.find_first_of("=\n", pos);
    if (end == std::string::npos) break;
    const std::string name = datagram.substr(pos, end - pos);
    if (datagram[end] == '=') {
      const std::size_t line = datagram.find('\n', end);
      fields.emplace(name, datagram.substr(end + 1, line - end - 1));
      pos = line == std::string::npos ? datagram.size() : line + 1;
    } else {
      if (end + 9 > datagram.size()) break;
      std::uint64_t length = 0;
      for (int i = 7; i >= 0; --i) length = length << 8 | static_cast<unsigned char>(datagram[end + 1 + i]);
      fields.emplace(name, datagram.substr(end + 9, length));
      pos = end + 9 + length + 1;
    }
  }
  return fields;
}

std::vector<std::string> Values(const std::multimap<std::string, std::string>& fields, const std::string& name) {
  std::vector<std::string> values;
  for (auto [it, end] = fields.equal_range(name); it != end; ++it) values.push_back(it->second);
  return values;
}

TEST(JournalEventLogTest, SendsTheEventWithItsFields) {
  const auto datagram = JournalDatagram("KestrumGuard", 0x20000001, "Cannot start: 100% %s %n");
  if (!datagram) GTEST_SKIP() << "no private mount namespace on this machine";
  const auto fields = Fields(*datagram);
  EXPECT_EQ(Values(fields, "MESSAGE"), std::vector<std::string>{"Cannot start: 100% %s %n"}) << *datagram;
  EXPECT_EQ(Values(fields, "PRIORITY"), std::vector<std::string>{"3"});
  EXPECT_EQ(Values(fields, "SYSLOG_IDENTIFIER"), std::vector<std::string>{"KestrumGuard"});
  EXPECT_EQ(Values(fields, "KESTRUM_EVENT_ID"), std::vector<std::string>{"0x20000001"});
}

TEST(JournalEventLogTest, MultiLineTextStaysOneField) {
  const auto datagram = JournalDatagram("KestrumGuard", 7, "first\nPRIORITY=7");
  if (!datagram) GTEST_SKIP() << "no private mount namespace on this machine";
  // A value with a line break travels length-prefixed, so it cannot add a field.
  const auto fields = Fields(*datagram);
  EXPECT_EQ(Values(fields, "MESSAGE"), std::vector<std::string>{"first\nPRIORITY=7"});
  EXPECT_EQ(Values(fields, "PRIORITY"), std::vector<std::string>{"3"});
  EXPECT_EQ(Values(fields, "KESTRUM_EVENT_ID"), std::vector<std::string>{"0x00000007"});
}

TEST(JournalEventLogTest, NoJournalIsNoError) {
  // On this machine the journal may or may not run; either way nothing is raised.
  TJournalEventLog().ReportError("KestrumGuard", 1, "test event from the unit tests");
}

}  // namespace
}  // namespace kestrum::platform
