// The census on top of the platform: what a process record carries, how version
// data is cached (per process, least recently used first out), which processes
// the station may stop, and how a stop reaches the platform.
#include "service/appcontrol/beholder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/logger.h"
#include "common/utils.h"
#include "service/appcontrol/string_hash_table.h"
#include "tests/support/log_capture.h"

namespace kestrum {
namespace {

using testing::TLogCapture;

// The pid the fake platform reports as the current process, used to check that a process never
// stops itself.
constexpr int kOwnPid = 777;
constexpr const char* kProgramFolder = "/opt/kestrum-guard/";

class FakeProcesses : public platform::IProcesses {
 public:
  struct TKill {
    int Pid;
    std::uint64_t Start;
    int WaitMs;
  };

  // Throwing when FailList is set lets a test check how a census that cannot be taken is handled.
  std::vector<platform::TProcessEntry> List() override {
    if (FailList) throw platform::PlatformError("no /proc");
    return Entries;
  }
  platform::TCapturedRun RunCaptured(const platform::TLaunchRequest&, std::chrono::milliseconds,
                                     std::stop_token) override {
    return {};
  }
  // Each request is recorded before FailKill can throw, so a test sees the pid, start key and wait
  // of even a failed stop. KillEnds decides what a stop that does not throw reports.
  bool Kill(int pid, std::uint64_t startTime, int waitMs) override {
    Kills.push_back({pid, startTime, waitMs});
    if (FailKill) throw platform::PlatformError("Operation not permitted");
    return KillEnds;
  }
  int Launch(const platform::TLaunchRequest&) override { return -1; }
  int CurrentPid() override { return kOwnPid; }
  platform::TFollowed Follow(int, std::function<void()>) override { return {}; }
  void Unfollow(std::uint64_t) override {}

  std::vector<platform::TProcessEntry> Entries;
  std::vector<TKill> Kills;
  bool FailList = false;
  bool FailKill = false;
  bool KillEnds = true;
};

class FakeVersionInfo : public platform::IVersionInfo {
 public:
  // Counts every lookup per path, including the one that throws for "/broken", so tests can prove
  // how well the version cache works. Unknown paths give empty version data.
  platform::TVersionData Lookup(std::string_view path) override {
    ++Lookups[std::string(path)];
    if (path == "/broken") throw platform::PlatformError("unreadable");
    const auto found = Data.find(std::string(path));
    return found != Data.end() ? found->second : platform::TVersionData{};
  }
  int Count(const std::string& path) const {
    const auto found = Lookups.find(path);
    return found != Lookups.end() ? found->second : 0;
  }

  std::map<std::string, platform::TVersionData> Data;
  std::map<std::string, int> Lookups;
};

class FakeTerminalServices : public platform::ITerminalServices {
 public:
  std::vector<platform::TSessionInfo> EnumerateSessions() override {
    if (Fail) throw platform::PlatformError("logind is gone");
    return Sessions;
  }
  std::optional<platform::TSessionInfo> QuerySession(std::uint32_t) override { return std::nullopt; }
  bool LogoffSession(std::uint32_t) override { return false; }
  std::optional<std::string> QuerySessionEnvironment(std::uint32_t, const std::string&) override {
    return std::nullopt;
  }

  std::vector<platform::TSessionInfo> Sessions;
  bool Fail = false;
};

// Builds one process entry with a fixed Unix start; uid 0 is named root and every other uid alice.
platform::TProcessEntry Entry(int pid, std::uint64_t start, std::string path, std::uint32_t session = 2,
                              std::uint32_t uid = 1000) {
  return {.Pid = pid, .StartTime = start, .StartTimeUnix = 1700000000, .SessionId = session, .Uid = uid,
          .User = uid == 0 ? "root" : "alice", .Path = std::move(path)};
}

class BeholderTest : public ::testing::Test {
 protected:
  // The beholder is built on the first call only, so a cache size has effect only when it is
  // passed first, as in the bounded-cache test.
  TBeholder& Beholder(std::size_t ACacheSize = 300) {
    if (!beholder) {
      beholder = std::make_unique<TBeholder>(TBeholderContext{.Processes = &processes,
                                                              .VersionInfo = &versions,
                                                              .TerminalServices = &sessions,
                                                              .ProgramFolder = kProgramFolder,
                                                              .KillWaitMs = 25,
                                                              .VersionCacheSize = ACacheSize});
    }
    return *beholder;
  }

  FakeProcesses processes;
  FakeVersionInfo versions;
  FakeTerminalServices sessions;
  std::unique_ptr<TBeholder> beholder;
};

TEST_F(BeholderTest, CensusCarriesIdentityOwnerSessionAndCleanVersionTexts) {
  versions.Data["/usr/bin/gimp"] = {.Company = "The GIMP\x01 Team", .Description = "GNU Image\x0c Manipulation\tProgram",
                                    .Version = "2.10.34\r\n"};
  // Pid 0 is expected to be dropped, and pid 12 has no path. The gimp entry is given its own
  // session 3 and uid 1001.
  processes.Entries = {Entry(0, 0, ""), Entry(4242, 99001, "/usr/bin/gimp", 3, 1001),
                       Entry(12, 5, "", 0, 0)};
  processes.Entries[1].StartTimeUnix = 1700000000;
  processes.Entries[2].StartTimeUnix = 0;

  const std::vector<TProcessInfo> census = Beholder().GetProcessList();
  ASSERT_EQ(census.size(), 2u) << "pid 0 is no process";
  const TProcessInfo& gimp = census[0];
  EXPECT_EQ(gimp.FPId, 4242u);
  EXPECT_EQ(gimp.FStartKey, 99001u);
  EXPECT_EQ(gimp.FSessionId, 3u);
  EXPECT_EQ(gimp.FUid, 1001u);
  EXPECT_EQ(gimp.FUser, "alice");
  EXPECT_EQ(gimp.FProcessPath, "/usr/bin/gimp");
  // \x01 and \x0c are removed, while the tab and the version's \r\n are kept.
  EXPECT_EQ(gimp.FCompanyName, "The GIMP Team");
  EXPECT_EQ(gimp.FName, "GNU Image Manipulation\tProgram");
  EXPECT_EQ(gimp.FVersion, "2.10.34\r\n");
  // The Unix start of 1700000000 is expected as the date-time that ToDateTime makes of it with its
  // second argument true.
  EXPECT_EQ(gimp.FStartTime, ToDateTime(std::chrono::system_clock::from_time_t(1700000000), true));

  const TProcessInfo& kernel = census[1];
  EXPECT_EQ(kernel.FPId, 12u);
  EXPECT_EQ(kernel.FStartTime, 0.0) << "an unknown start stays 0";
  EXPECT_TRUE(kernel.FName.empty());
  // Pid 12 has an empty path, so the version data is never asked for it.
  EXPECT_EQ(versions.Count(""), 0) << "no version lookup without a path";
}

TEST_F(BeholderTest, CensusThatCannotBeTakenIsEmptyAndBrokenVersionDataIsNoVersionData) {
  processes.FailList = true;
  // A throwing process list gives an empty census rather than an exception.
  EXPECT_TRUE(Beholder().GetProcessList().empty());

  processes.FailList = false;
  processes.Entries = {Entry(50, 1, "/broken"), Entry(51, 1, "/usr/bin/ok")};
  versions.Data["/usr/bin/ok"] = {.Company = "", .Description = "Fine", .Version = "1"};
  const std::vector<TProcessInfo> census = Beholder().GetProcessList();
  ASSERT_EQ(census.size(), 2u);
  // The lookup for "/broken" throws, yet its process stays in the census with empty version texts.
  EXPECT_TRUE(census[0].FName.empty());
  EXPECT_EQ(census[1].FName, "Fine");
}

TEST_F(BeholderTest, VersionDataIsReadOncePerProcessAndAgainForANewProcessOrImage) {
  processes.Entries = {Entry(100, 1, "/usr/bin/gimp"), Entry(101, 1, "/usr/bin/gimp")};
  Beholder().GetProcessList();
  Beholder().GetProcessList();
  // Two pids with the same path each cost one lookup on the first census, and the second census
  // costs none, so the cache keeps one entry per process rather than per path.
  EXPECT_EQ(versions.Count("/usr/bin/gimp"), 2) << "once for each of the two processes, not again";
  EXPECT_EQ(Beholder().GetVersionCacheSize(), 2u);

  // Same pid, new start key: the cache treats it as a new process and reads the version data
  // again.
  processes.Entries = {Entry(100, 2, "/usr/bin/gimp")};  // the pid reused by a new process
  Beholder().GetProcessList();
  EXPECT_EQ(versions.Count("/usr/bin/gimp"), 3);

  versions.Data["/usr/games/chess"] = {.Company = "", .Description = "Chess", .Version = "3"};
  // Same pid and start but a new path: the cached entry no longer fits, so chess is read fresh.
  processes.Entries = {Entry(100, 2, "/usr/games/chess")};  // the same process after exec
  const std::vector<TProcessInfo> census = Beholder().GetProcessList();
  EXPECT_EQ(versions.Count("/usr/games/chess"), 1);
  ASSERT_EQ(census.size(), 1u);
  EXPECT_EQ(census[0].FName, "Chess");

  // A path of blanks only gives no version data.
  EXPECT_FALSE(Beholder().GetFileVersion("  ", "k").has_value());
}

TEST_F(BeholderTest, VersionCacheStaysBoundedAndKeepsWhatIsInUse) {
  // Three places for four processes that come and go: the one seen every round stays.
  Beholder(3);
  for (int round = 0; round < 5; ++round) {
    processes.Entries = {Entry(1000, 1, "/usr/bin/steady"), Entry(2000 + round, 1, "/usr/bin/passing")};
    Beholder().GetProcessList();
    EXPECT_LE(Beholder().GetVersionCacheSize(), 3u);
  }
  EXPECT_EQ(versions.Count("/usr/bin/steady"), 1);
  EXPECT_EQ(versions.Count("/usr/bin/passing"), 5);
}

TEST(StringHashTable, LeastRecentlyUsedGoesFirstAndValuesAreCopies) {
  TStringHashTable table(300);
  for (int i = 0; i < 300; ++i) {
    TFileVersionInfo value;
    value.FileVersion = std::to_string(i);
    table.Add("k" + std::to_string(i), value);
  }
  // Reading k0 marks it as the most recently used, so k1 becomes the oldest entry.
  ASSERT_TRUE(table.GetData("k0").has_value());  // k0 is now the most recently used
  // Adding a 301st key evicts exactly one entry and keeps the size at 300.
  table.Add("k300", {});
  EXPECT_EQ(table.GetSize(), 300u);
  EXPECT_TRUE(table.GetData("k0").has_value());
  EXPECT_FALSE(table.GetData("k1").has_value()) << "the least recently used entry made room";

  // GetData hands back a copy, so Clear cannot change a value already taken.
  std::optional<TFileVersionInfo> copy = table.GetData("k2");
  table.Clear();
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(copy->FileVersion, "2") << "a value handed out outlives its entry";

  table.Add("a", {.FileType = "t", .CompanyName = "c", .FileDescription = "d", .FileVersion = "v"});
  // Adding "a" again replaces its value, as c2 in ToString shows, instead of adding a second
  // entry.
  table.Add("a", {.FileType = "t", .CompanyName = "c2", .FileDescription = "d", .FileVersion = "v"});
  table.Add("b", {});
  EXPECT_EQ(table.GetSize(), 2u) << "a known key is replaced, not added";
  // Each entry is written as key, " - ", type|description|version|company, then "\n\r".
  EXPECT_EQ(table.ToString(), "a - t|d|v|c2\n\rb - |||\n\r");
}

TEST_F(BeholderTest, OnlyProcessesOfUsersSessionsMayBeStopped) {
  struct Case {
    const char* name;
    std::uint32_t pid, session, uid;
    const char* path;
    bool user;
  };
  // A process may be stopped only when it is in a session, owned by a non-root user, has a
  // readable path that is not under the product folder, and is not this process itself.
  const Case cases[] = {
      {"a user's program", 4000, 2, 1000, "/usr/bin/gimp", true},
      {"outside every session", 4000, 0, 1000, "/usr/bin/gimp", false},
      {"root's, in a session", 4000, 2, 0, "/usr/bin/Xorg", false},
      {"this product's UI module", 4000, 2, 1000, "/opt/kestrum-guard/stationdesk", false},
      {"this very process", kOwnPid, 2, 1000, "/usr/bin/gimp", false},
      {"a path nobody can read", 4000, 2, 1000, "", false},
      {"a name that only starts like the folder", 4000, 2, 1000, "/opt/kestrum-guard-tools/x", true},
  };
  for (const Case& c : cases) {
    TProcessInfo process;
    process.FPId = c.pid;
    process.FSessionId = c.session;
    process.FUid = c.uid;
    process.FProcessPath = c.path;
    EXPECT_EQ(Beholder().IsUserProcess(process), c.user) << c.name;
  }
}

TEST_F(BeholderTest, TerminateGoesThroughThePlatformWithTheCensusStartAndRefusesOthers) {
  TProcessInfo game;
  game.FPId = 4100;
  game.FStartKey = 123456;
  game.FSessionId = 2;
  game.FUid = 1000;
  game.FProcessPath = "/usr/games/game";
  // The kill must carry the census start key, so a pid reused by another process is not hit, and
  // the configured 25 ms wait.
  EXPECT_TRUE(Beholder().ProcessTerminate(game));
  ASSERT_EQ(processes.Kills.size(), 1u);
  EXPECT_EQ(processes.Kills[0].Pid, 4100);
  EXPECT_EQ(processes.Kills[0].Start, 123456u);
  EXPECT_EQ(processes.Kills[0].WaitMs, 25);

  processes.KillEnds = false;
  // KillEnds false stands for a process still alive after the wait, which is reported as not
  // stopped.
  EXPECT_FALSE(Beholder().ProcessTerminate(game)) << "a process that outlives the wait is not reported stopped";
  processes.FailKill = true;
  // A kill that throws is reported as false rather than passing the exception on.
  EXPECT_FALSE(Beholder().ProcessTerminate(game));

  processes.Kills.clear();
  TProcessInfo system = game;
  system.FUid = 0;
  EXPECT_FALSE(Beholder().ProcessTerminate(system));
  // The user check runs before the kill, so root's process never reaches the platform.
  EXPECT_TRUE(processes.Kills.empty()) << "the platform is never asked to stop root's process";

  // By pid alone: the start comes from a fresh census.
  processes.FailKill = false;
  processes.KillEnds = true;
  processes.Entries = {Entry(4200, 9999, "/usr/games/other"), Entry(4201, 1, "/usr/sbin/sshd", 0, 0)};
  // With only a pid, a fresh census supplies the start key 9999 for the kill.
  EXPECT_TRUE(Beholder().ProcessTerminate(4200u));
  ASSERT_EQ(processes.Kills.size(), 1u);
  EXPECT_EQ(processes.Kills[0].Start, 9999u);
  // sshd is root's and outside every session, and 4999 is not in the census, so neither adds a
  // kill.
  EXPECT_FALSE(Beholder().ProcessTerminate(4201u));
  EXPECT_FALSE(Beholder().ProcessTerminate(4999u)) << "no such process";
  EXPECT_EQ(processes.Kills.size(), 1u);
}

TEST_F(BeholderTest, InteractiveUserIsTheOwnerOfTheActiveLocalDesktop) {
  using platform::TSessionConnectState;
  auto session = [](std::uint32_t id, const char* user, TSessionConnectState state, bool remote,
                    const char* cls = "user") {
    platform::TSessionInfo info;
    info.Id = id;
    info.User = user;
    info.Domain = "LAB";
    info.State = state;
    info.Remote = remote;
    info.Class = cls;
    info.Interactive = std::string_view(cls) == "user";
    return info;
  };
  // An empty session list gives an empty name.
  EXPECT_EQ(Beholder().GetInteractiveUsername(), "") << "nobody logged on";

  sessions.Sessions = {session(1, "lightdm", TSessionConnectState::Active, false, "greeter"),
                       session(2, "alice", TSessionConnectState::Disconnected, false),
                       session(3, "bob", TSessionConnectState::Active, true)};
  // A greeter, a disconnected local session and an active remote one are each passed over.
  EXPECT_EQ(Beholder().GetInteractiveUsername(), "") << "a greeter, a switched-away desktop and a remote user";

  sessions.Sessions.push_back(session(4, "carol", TSessionConnectState::Active, false));
  // The active, local, interactive session wins, named as domain, a backslash, then user.
  EXPECT_EQ(Beholder().GetInteractiveUsername(), "LAB\\carol");

  sessions.Fail = true;
  // Unlike a failed process list, a failed session query throws PlatformError to the caller.
  EXPECT_THROW(Beholder().GetInteractiveUsername(), platform::PlatformError);
}

TEST(ProcessInfo, NamesTextAndCopies) {
  struct Case {
    const char* path;
    const char* description;
    const char* shortName;
    const char* beautiful;
  };
  // The short name drops the folder (after / or \) and only the last extension, so my.tool.exe
  // gives my.tool and python3.11 gives python3. A leading dot is no extension, so .hidden stays
  // whole.
  const Case cases[] = {
      {"C:\\Apps\\my.tool.exe", "", "my.tool", "my.tool"},
      {"/usr/bin/gimp", "GNU Image Manipulation Program", "gimp", "GNU Image Manipulation Program"},
      {"/usr/bin/python3.11", "", "python3", "python3"},
      {"/home/alice/.hidden", "", ".hidden", ".hidden"},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    TProcessInfo info;
    info.FProcessPath = c.path;
    info.FName = c.description;
    EXPECT_EQ(info.GetShortName(), c.shortName) << c.path;
    // The beautiful name is the description when there is one, otherwise the short name.
    EXPECT_EQ(info.GetBeautifulName(), c.beautiful) << c.path;
  }

  TProcessInfo info;
  info.FPId = 4242;
  info.FSessionId = 3;
  info.FProcessPath = "/usr/bin/gimp";
  info.FName = "GIMP";
  info.FCompanyName = "Team";
  info.FVersion = "2.10";
  info.FStartTime = 45000.5;
  info.FStartKey = 77;
  info.FUid = 1000;
  // The fraction .5 of the day-count start time becomes 12:00:00.
  EXPECT_EQ(info.ToString(), "  4242  3 /usr/bin/gimp GIMP Team 2.10 2023-03-15T12:00:00");

  const TProcessInfo copy = info.Clone();
  EXPECT_EQ(copy.FPId, 4242u);
  EXPECT_EQ(copy.FName, "GIMP");
  EXPECT_EQ(copy.FStartTime, 45000.5);
  EXPECT_EQ(copy.Key(), info.Key());
  // Clone keeps the pid, texts, start and key but leaves the session at 0.
  EXPECT_EQ(copy.FSessionId, 0u) << "the session is not copied";
}

TEST(ProcessInfo, NativeImagePathsAreNormalised) {
  EXPECT_EQ(NormalizeProcessPath("\\??\\C:\\Tools\\x.exe", "C:\\Windows"), "C:\\Tools\\x.exe");
  EXPECT_EQ(NormalizeProcessPath("\\SystemRoot\\System32\\smss.exe", "C:\\Windows"), "C:\\Windows\\System32\\smss.exe");
  EXPECT_EQ(NormalizeProcessPath("\\SystemRootX\\a", "C:\\Windows"), "\\SystemRootX\\a");
  EXPECT_EQ(NormalizeProcessPath("/usr/bin/gimp", "C:\\Windows"), "/usr/bin/gimp");
}

TEST(ProcessInfo, DumpIsSortedByPid) {
  TLogCapture log;
  std::vector<TProcessInfo> census(3);
  census[0].FPId = 30;
  census[1].FPId = 10;
  census[2].FPId = 20;
  // printProcesses sorts the vector it is given in place by pid, 30 10 20 becoming 10 20 30,
  // before logging the count and the list.
  TBeholder::printProcesses(census);
  EXPECT_EQ(census[0].FPId, 10u);
  EXPECT_EQ(census[2].FPId, 30u);
  EXPECT_TRUE(log.Has("Total processes: 3"));
  EXPECT_TRUE(log.Has("Enumerating all running processes:"));
}

}  // namespace
}  // namespace kestrum
