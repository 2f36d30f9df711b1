// Version data from dpkg's database: a small database of fake packages in a
// temporary root, and one look at the machine's own database.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/linux/dpkg_index.h"
#include "platform/linux/dpkg_version_info.h"
#include "tests/support/temp_root.h"

namespace kestrum::platform {

// Equality and PrintTo live in the type's namespace so that gtest finds them by argument-dependent
// lookup for EXPECT_EQ and its failure messages.
bool operator==(const TVersionData& a, const TVersionData& b) {
  return a.Company == b.Company && a.Description == b.Description && a.Version == b.Version;
}
void PrintTo(const TVersionData& data, std::ostream* out) {
  *out << "{" << data.Company << " | " << data.Description << " | " << data.Version << "}";
}

namespace {

using testing::TempRoot;

// An empty value, expected for anything no package owns.
const TVersionData kNone{};
const TVersionData kFakeUtil{"Jane Doe", "A fake utility", "1.2-3"};
const TVersionData kFakeLib{"Lib Team", "Library of fakes", "2.0"};

TEST(DpkgStatusTest, TakesTheFieldsOfEachRecord) {
  // The expected map shows the parsing rules. Only the first Description line is taken, and the
  // indented lines after it are ignored. The Maintainer's e-mail is dropped. CRLF records parse
  // like LF ones. Each record is stored under its name and under name:architecture. The record
  // with no Package line is dropped. That gives five keys: fakeutil, fakeutil:amd64, fakelib,
  // fakelib:amd64, fakelib:i386.
  const auto packages = ParseDpkgStatus(
      "Package: fakeutil\n"
      "Status: install ok installed\n"
      "Maintainer: Jane Doe <jane@example.org>\n"
      "Architecture: amd64\n"
      "Version: 1.2-3\n"
      "Description: A fake utility\n"
      " Description: not this\n"
      " .\n"
      "Homepage: https://example.org\n"
      "\n"
      "Package: fakelib\r\n"
      "Architecture: amd64\r\n"
      "Multi-Arch: same\r\n"
      "Maintainer: Lib Team\r\n"
      "Version: 2.0\r\n"
      "Description: Library of fakes\r\n"
      "\r\n"
      "Package: fakelib\n"
      "Architecture: i386\n"
      "Version: 2.0-i386\n"
      "\n\n"
      "Version: 9.9\n"
      "Description: a record without a package\n");
  ASSERT_EQ(packages.size(), 5u);
  EXPECT_EQ(packages.at("fakeutil"), kFakeUtil);
  EXPECT_EQ(packages.at("fakeutil:amd64"), kFakeUtil);
  EXPECT_EQ(packages.at("fakelib"), kFakeLib);  // the first record of a name speaks for it
  EXPECT_EQ(packages.at("fakelib:amd64"), kFakeLib);
  EXPECT_EQ(packages.at("fakelib:i386").Version, "2.0-i386");
  EXPECT_TRUE(ParseDpkgStatus("").empty());
}

TEST(DpkgStatusTest, MergedUsrSpellings) {
  struct Case {
    const char* Path;
    const char* Other;
  };
  // /bin, /sbin, /lib and /lib64 pair with their /usr forms in both directions. Other paths give
  // "", including "/binary" and "/usr/binx/y", since the prefix must end at a slash.
  const Case cases[] = {
      {"/bin/ls", "/usr/bin/ls"},
      {"/usr/bin/ls", "/bin/ls"},
      {"/sbin/init", "/usr/sbin/init"},
      {"/usr/lib/x/y.so", "/lib/x/y.so"},
      {"/lib64/ld.so", "/usr/lib64/ld.so"},
      {"/usr/lib64/ld.so", "/lib64/ld.so"},
      {"/usr/local/bin/x", ""},
      {"/opt/bin/x", ""},
      {"/binary", ""},
      {"/usr/binx/y", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(MergedUsrSpelling(c.Path), c.Other) << c.Path;
}

class DpkgVersionInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteStatus("1.2-3");
    FRoot.WriteFile("var/lib/dpkg/info/fakeutil.list", "/.\n" + FRoot.Path() + "/opt\n" + Tool() + "\n" + Script() +
                                                           "\n" + FRoot.Path() + "/usr/share/doc/fakeutil/copyright\n");
    // A list of another architecture, owning real files by the other spelling.
    FRoot.WriteFile("var/lib/dpkg/info/fakelib:amd64.list", "/bin/true\n/usr/bin/sleep\n");
    FRoot.WriteFile("var/lib/dpkg/info/fakeutil.md5sums", Tool() + "\n");
    FRoot.WriteFile("opt/script", "#!/bin/sh\nexit 0\n");
    // The script is executable, yet it is expected to give kNone, so the execute bit alone does
    // not make a program file.
    chmod(Script().c_str(), 0755);
    std::filesystem::copy_file("/bin/true", Tool());
    std::filesystem::copy_file("/bin/true", FRoot / "opt/other");
  }

  std::string Tool() const { return FRoot / "opt/tool"; }
  std::string Script() const { return FRoot / "opt/script"; }

  // The whole status file is rewritten, so a test can mimic an upgrade by changing only fakeutil's
  // version. fakeutil-extra has no list until a test adds one.
  void WriteStatus(const std::string& utilVersion) {
    FRoot.WriteFile("var/lib/dpkg/status",
                    "Package: fakeutil\nStatus: install ok installed\nMaintainer: Jane Doe <jane@example.org>\n"
                    "Architecture: amd64\nVersion: " +
                        utilVersion +
                        "\nDescription: A fake utility\n more\n\n"
                        "Package: fakelib\nArchitecture: amd64\nMulti-Arch: same\nMaintainer: Lib Team\n"
                        "Version: 2.0\nDescription: Library of fakes\n\n"
                        "Package: fakeutil-extra\nVersion: 0.1\nDescription: More\n");
  }

  TempRoot FRoot;
  // FRoot is declared before FInfo, so the database folder's path exists when FInfo is
  // constructed.
  TDpkgVersionInfo FInfo{FRoot / "var/lib/dpkg"};
};

TEST_F(DpkgVersionInfoTest, OwnedProgramsHaveTheirPackagesData) {
  struct Case {
    std::string Path;
    TVersionData Expected;
  };
  const Case cases[] = {
      {Tool(), kFakeUtil},
      {Script(), kNone},             // owned, but not a program file
      {FRoot / "opt/other", kNone},  // a program of no package
      {FRoot / "opt/missing", kNone},
      {FRoot / "opt", kNone},       // a folder
      {"/usr/bin/true", kFakeLib},  // listed as /bin/true
      {"/bin/sleep", kFakeLib},     // listed as /usr/bin/sleep
      {"/usr/bin/env", kNone},
      {"", kNone},
      {"relative/tool", kNone},
  };
  // Twenty lookups, asked once and then repeated, are expected to build the index only once.
  for (const Case& c : cases) EXPECT_EQ(FInfo.Lookup(c.Path), c.Expected) << c.Path;
  // Asked again, the answers come from the cache and are the same.
  for (const Case& c : cases) EXPECT_EQ(FInfo.Lookup(c.Path), c.Expected) << c.Path;
  EXPECT_EQ(FInfo.IndexBuilds(), 1u);
}

TEST_F(DpkgVersionInfoTest, TheIndexFollowsTheDatabase) {
  EXPECT_EQ(FInfo.Lookup(Tool()).Version, "1.2-3");
  EXPECT_EQ(FInfo.Lookup(FRoot / "opt/other"), kNone);
  EXPECT_EQ(FInfo.IndexBuilds(), 1u);

  // An upgrade: dpkg replaces the status file.
  WriteStatus("1.3.0-1");
  // Replacing the status file must be enough to rebuild the index.
  EXPECT_EQ(FInfo.Lookup(Tool()).Version, "1.3.0-1");
  EXPECT_EQ(FInfo.IndexBuilds(), 2u);

  // A list appears in the info folder (whose time is set apart from the
  // first build's, which may fall within the same clock tick).
  FRoot.WriteFile("var/lib/dpkg/info/fakeutil-extra.list", FRoot / "opt/other\n");
  // The access time is left as is; the folder's modification time is set ten seconds ahead, so the
  // change is seen even inside one clock tick.
  const timespec later[2] = {{0, UTIME_OMIT}, {time(nullptr) + 10, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (FRoot / "var/lib/dpkg/info").c_str(), later, 0), 0);
  // opt/other now belongs to fakeutil-extra, whose version is 0.1.
  EXPECT_EQ(FInfo.Lookup(FRoot / "opt/other").Version, "0.1");
  EXPECT_EQ(FInfo.IndexBuilds(), 3u);
}

TEST_F(DpkgVersionInfoTest, AReplacedFileIsLookedAtAgain) {
  EXPECT_EQ(FInfo.Lookup(Tool()), kFakeUtil);
  std::filesystem::remove(Tool());
  FRoot.WriteFile("opt/tool", "#!/bin/sh\n");
  // The same path now holds a shell script, and the cached answer for the old file must not be
  // reused.
  EXPECT_EQ(FInfo.Lookup(Tool()), kNone);
}

TEST_F(DpkgVersionInfoTest, AFewCachedFilesAreEnough) {
  // A cache of one file: the three paths evict each other in every round, and the answers must
  // stay the same.
  TDpkgVersionInfo small(FRoot / "var/lib/dpkg", 1);
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(small.Lookup(Tool()), kFakeUtil);
    EXPECT_EQ(small.Lookup("/usr/bin/true"), kFakeLib);
    EXPECT_EQ(small.Lookup(Script()), kNone);
  }
}

TEST_F(DpkgVersionInfoTest, TheDatabaseOfTheMachineRootComesFirst) {
  // The machine root's own database is preferred when it exists. Otherwise, or with an empty root,
  // the answer falls back to /var/lib/dpkg.
  EXPECT_EQ(TDpkgVersionInfo::DpkgFolder(Folders(FRoot.Path())), FRoot / "var/lib/dpkg");
  TempRoot empty;
  EXPECT_EQ(TDpkgVersionInfo::DpkgFolder(Folders(empty.Path())), "/var/lib/dpkg");
  EXPECT_EQ(TDpkgVersionInfo::DpkgFolder(Folders("")), "/var/lib/dpkg");
}

TEST_F(DpkgVersionInfoTest, AMissingDatabaseOwnsNothing) {
  // A folder that does not exist gives kNone for every lookup, with no failure.
  TDpkgVersionInfo none(FRoot / "no/dpkg");
  EXPECT_EQ(none.Lookup(Tool()), kNone);
  EXPECT_EQ(none.Lookup("/usr/bin/true"), kNone);
}

TEST(DpkgMachineTest, TheMachinesOwnProgramsHaveVersionData) {
  if (access("/var/lib/dpkg/status", R_OK) != 0) GTEST_SKIP() << "no dpkg database";
  TDpkgVersionInfo info("/var/lib/dpkg");
  const TVersionData sleep = info.Lookup("/bin/sleep");
  EXPECT_FALSE(sleep.Version.empty());
  EXPECT_FALSE(sleep.Description.empty());
  EXPECT_FALSE(sleep.Company.empty());
  // The Company field must have had its e-mail part removed, and both spellings of sleep must give
  // the same data.
  EXPECT_EQ(sleep.Company.find('<'), std::string::npos);
  EXPECT_EQ(info.Lookup("/usr/bin/sleep"), sleep);
}

}  // namespace
}  // namespace kestrum::platform
