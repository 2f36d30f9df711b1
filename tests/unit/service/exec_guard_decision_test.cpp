// The exec guard's decision over the lists the real monitor publishes after its
// round: which starts of a program are refused (with the monitor's message),
// which go through at once without a look at any list, which wait for the
// worker's look at the version data, and when the answer comes from the cache.
#include "service/appcontrol/exec_guard_decision.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/appcontrol/beholder.h"
#include "service/appcontrol/license_manager_thread.h"
#include "service/sessions/user_session.h"
#include "tests/support/temp_root.h"

namespace kestrum {
namespace {

using platform::TExecAttempt;
using platform::TExecVerdict;

constexpr const char* kProgramFolder = "/opt/kestrum-guard/";
constexpr std::uint32_t kStudent = 1000;
constexpr std::uint32_t kSession = 7;
constexpr std::uint64_t kDevice = 2049;

// What the beholder needs for its rule of whose process it is.
class NoProcesses : public platform::IProcesses {
 public:
  std::vector<platform::TProcessEntry> List() override { return {}; }
  platform::TCapturedRun RunCaptured(const platform::TLaunchRequest&, std::chrono::milliseconds,
                                     std::stop_token) override {
    return {};
  }
  bool Kill(int, std::uint64_t, int) override { return true; }
  int Launch(const platform::TLaunchRequest&) override { return -1; }
  int CurrentPid() override { return 1; }
  platform::TFollowed Follow(int, std::function<void()>) override { return {}; }
  void Unfollow(std::uint64_t) override {}
};

class NoVersions : public platform::IVersionInfo {
 public:
  platform::TVersionData Lookup(std::string_view) override { return {}; }
};

TProcessTemplate Template(std::int32_t id, std::string_view path, std::string_view name = "*") {
  TProcessTemplate result;
  result.FId = id;
  TOneProcessTemplate& one = result.FSimpleProcessTemplates.emplace_back();
  one.SetPathTemplate(path);
  one.SetNameTemplate(name);
  return result;
}

TExecAttempt Attempt(std::string path, std::uint64_t inode, int pid = 4000, std::uint32_t uid = kStudent,
                     std::uint32_t session = kSession) {
  TExecAttempt attempt;
  attempt.Pid = pid;
  attempt.Uid = uid;
  attempt.SessionId = session;
  attempt.Start = 900;
  attempt.RunningDevice = kDevice;
  attempt.RunningInode = 1;  // the shell it was started from
  attempt.Path = std::move(path);
  attempt.Device = kDevice;
  attempt.Inode = inode;
  attempt.ChangeTime = 1'700'000'000'000'000'000;
  return attempt;
}

std::string Message(const std::string& name, bool killAll) {
  return "Application \"" + name + "\" has been shut down by License Manager.\n\rError: " +
         (killAll ? "Lost Network Connection" : "Exceeded maximum number of licenses") +
         ".\n\rPlease contact System Administrator.";
}

class ExecGuardDecisionTest : public ::testing::Test {
 protected:
  ExecGuardDecisionTest()
      : FBeholder(TBeholderContext{&FProcesses, &FVersions, nullptr, kProgramFolder}),
        FDecision(TExecGuardDecisionContext{
            [this](const TProcessInfo& p) { return FBeholder.IsUserProcess(p); },
            [this] { return FKillAll; },
            [this](const std::string& path) {
              ++FLookups[path];
              const auto found = FVersionData.find(path);
              return found != FVersionData.end() ? found->second : platform::TVersionData{};
            },
        }) {
    TLicenseManagerContext monitor;
    monitor.GetProcessList = [this] { return FCensus; };
    monitor.ProcessTerminate = [](const TProcessInfo&) { return true; };
    monitor.IsUserProcess = [this](const TProcessInfo& p) { return FBeholder.IsUserProcess(p); };
    monitor.KillAll = [this] { return FKillAll; };
    monitor.ConsoleData = &FData;
    monitor.ActiveConsoleSessionId = [] { return static_cast<std::int64_t>(kSession); };
    monitor.UIModuleRuns = [](std::int64_t) { return true; };
    monitor.PublishSnapshot = [this](std::shared_ptr<const TAppControlSnapshot> snapshot) {
      FDecision.Publish(std::move(snapshot));
    };
    FMonitor = std::make_unique<TLicenseManagerThread>(std::move(monitor));
    FVersionData["/home/s/renamed"] = {"Cards Inc", "Solitaire Deluxe", "2.0"};
    SetLists({Template(8, "*/game"), Template(10, "*/both"), Template(12, "/opt/kestrum-guard/*"),
              Template(13, "*", "Solitaire*")},
             {Template(7, "*/gimp"), Template(9, "*/both")});
  }

  void SetLists(TProcessTemplateList forbidden, TProcessTemplateList observed) {
    FData.SetServerLists(std::move(forbidden), std::move(observed));
    FMonitor->RunRound();
  }

  // Judge, then (when it could not tell) the worker's decision.
  platform::TExecAnswer Answer(const TExecAttempt& attempt) {
    const platform::TExecAnswer judged = FDecision.Judge(attempt);
    return judged.Verdict == TExecVerdict::Later ? FDecision.Decide(attempt) : judged;
  }

  NoProcesses FProcesses;
  NoVersions FVersions;
  TBeholder FBeholder;
  bool FKillAll = false;
  std::map<std::string, platform::TVersionData> FVersionData;
  std::map<std::string, int> FLookups;
  std::vector<TProcessInfo> FCensus;
  TLicenseManagerData FData;
  TExecGuardDecision FDecision;
  std::unique_ptr<TLicenseManagerThread> FMonitor;
};

TEST_F(ExecGuardDecisionTest, TheMonitorsRuleForAFirstSighting) {
  struct Case {
    const char* What;
    TExecAttempt Attempt;
    bool KillAll;
    // nullopt: allowed; else the message of the refusal.
    std::optional<std::string> Refusal;
    // Whether the answer comes at once, before the worker looked at the file.
    bool AtOnce;
  };
  const Case cases[] = {
      {"forbidden", Attempt("/home/s/game", 20), false, Message("game", false), false},
      {"forbidden by its version data under another name", Attempt("/home/s/renamed", 21), false,
       Message("Solitaire Deluxe", false), false},
      {"observed", Attempt("/usr/bin/gimp", 22), false, std::nullopt, false},
      {"observed under kill-all", Attempt("/usr/bin/gimp", 22), true, Message("gimp", true), false},
      {"observed and forbidden", Attempt("/opt/both", 23), false, std::nullopt, false},
      {"observed and forbidden under kill-all", Attempt("/opt/both", 23), true, Message("both", true), false},
      {"no template", Attempt("/usr/bin/ls", 24), false, std::nullopt, false},
      {"root's", Attempt("/home/s/game", 20, 4000, 0), false, std::nullopt, true},
      {"outside every session", Attempt("/home/s/game", 20, 4000, kStudent, 0), false, std::nullopt, true},
      {"a program of the program folder the server forbids", Attempt("/opt/kestrum-guard/stationnotice", 25),
       false, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    FKillAll = c.KillAll;
    const platform::TExecAnswer judged = FDecision.Judge(c.Attempt);
    EXPECT_EQ(judged.Verdict == TExecVerdict::Later, !c.AtOnce);
    const platform::TExecAnswer answer = Answer(c.Attempt);
    EXPECT_EQ(answer.Verdict, c.Refusal ? TExecVerdict::Deny : TExecVerdict::Allow);
    EXPECT_EQ(answer.Report, c.Refusal.value_or(""));
    // The next start of the same file is answered from the cache, the same way.
    const platform::TExecAnswer again = FDecision.Judge(c.Attempt);
    EXPECT_EQ(again.Verdict, answer.Verdict);
    EXPECT_EQ(again.Report, answer.Report);
  }
  // The worker looked at each file once per kill-all state; the program folder's
  // and root's never.
  EXPECT_EQ(FLookups.count("/opt/kestrum-guard/stationnotice"), 0u);
  EXPECT_EQ(FLookups["/home/s/renamed"], 1);
}

TEST_F(ExecGuardDecisionTest, TheServicesOwnBinaryRunByTheStudentGuardsNothing) {
  // Starting the service's binary is a start of the program folder's...
  TExecAttempt own = Attempt("/opt/kestrum-guard/stationkeeper", 30);
  EXPECT_EQ(FDecision.Judge(own).Verdict, TExecVerdict::Allow);
  // ...but what runs it is the student's process: its exec of a game is judged as any other.
  TExecAttempt fromIt = Attempt("/home/s/game", 20);
  fromIt.RunningInode = 30;
  EXPECT_EQ(Answer(fromIt).Verdict, TExecVerdict::Deny);
}

TEST_F(ExecGuardDecisionTest, AHardLinkIsJudgedByItsOwnName) {
  EXPECT_EQ(Answer(Attempt("/home/s/game", 20)).Verdict, TExecVerdict::Deny);
  // The same file under a name no template fits: the census would leave it running.
  const TExecAttempt link = Attempt("/home/s/notes", 20);
  EXPECT_EQ(FDecision.Judge(link).Verdict, TExecVerdict::Later);
  EXPECT_EQ(Answer(link).Verdict, TExecVerdict::Allow);
  EXPECT_EQ(FDecision.Judge(Attempt("/home/s/game", 20)).Verdict, TExecVerdict::Deny);
}

TEST_F(ExecGuardDecisionTest, NewListsOrAChangeOfKillAllStartTheCacheAnew) {
  const TExecAttempt game = Attempt("/home/s/game", 20);
  EXPECT_EQ(Answer(game).Verdict, TExecVerdict::Deny);
  ASSERT_EQ(FDecision.Judge(game).Verdict, TExecVerdict::Deny);

  FKillAll = true;
  EXPECT_EQ(FDecision.Judge(game).Verdict, TExecVerdict::Later);
  EXPECT_EQ(Answer(game).Verdict, TExecVerdict::Deny);
  FKillAll = false;

  // The server stops forbidding games; the monitor's next round publishes it.
  SetLists({Template(13, "*", "Solitaire*")}, {});
  EXPECT_EQ(FDecision.Judge(game).Verdict, TExecVerdict::Later);
  EXPECT_EQ(Answer(game).Verdict, TExecVerdict::Allow);
  EXPECT_EQ(FDecision.Judge(game).Verdict, TExecVerdict::Allow);

  // A scope that forbids nothing is not looked at at all.
  SetLists({}, {Template(7, "*/gimp")});
  EXPECT_EQ(FDecision.Judge(Attempt("/usr/bin/gimp", 22)).Verdict, TExecVerdict::Allow);
  FKillAll = true;
  EXPECT_EQ(FDecision.Judge(Attempt("/usr/bin/gimp", 22)).Verdict, TExecVerdict::Later);
}

TEST_F(ExecGuardDecisionTest, AProcessLeftRunningMayRunItsOwnFileAgainAndNothingElse) {
  // The game ran before the server forbade it: the monitor left it running.
  SetLists({}, {});
  TProcessInfo running;
  running.FPId = 4100;
  running.FStartKey = 950;
  running.FUid = kStudent;
  running.FSessionId = kSession;
  running.FProcessPath = "/home/s/game";
  running.FExeDevice = kDevice;
  running.FExeInode = 20;
  FCensus = {running};
  FMonitor->RunRound();
  SetLists({Template(8, "*/game")}, {});

  TExecAttempt again = Attempt("/home/s/game", 20, 4100);
  again.Start = 950;
  again.RunningInode = 20;
  EXPECT_EQ(Answer(again).Verdict, TExecVerdict::Allow);
  EXPECT_EQ(FDecision.Judge(again).Verdict, TExecVerdict::Allow);
  // The same pid with another start is another process.
  TExecAttempt reused = again;
  reused.Start = 960;
  EXPECT_EQ(FDecision.Judge(reused).Verdict, TExecVerdict::Deny);
  // Its leave is for the file it runs, not for another forbidden one.
  TExecAttempt other = Attempt("/home/s/copy/game", 26, 4100);
  other.Start = 950;
  other.RunningInode = 20;
  EXPECT_EQ(Answer(other).Verdict, TExecVerdict::Deny);
  // Another process starting the same file has none.
  EXPECT_EQ(FDecision.Judge(Attempt("/home/s/game", 20, 4200)).Verdict, TExecVerdict::Deny);
}

TEST_F(ExecGuardDecisionTest, NothingIsRefusedBeforeTheMonitorPublishedItsLists) {
  TExecGuardDecision fresh(TExecGuardDecisionContext{[](const TProcessInfo&) { return true; }, {}, {}});
  EXPECT_EQ(fresh.Judge(Attempt("/home/s/game", 20)).Verdict, TExecVerdict::Allow);
  EXPECT_EQ(fresh.Decide(Attempt("/home/s/game", 20)).Verdict, TExecVerdict::Allow);
  EXPECT_THROW(TExecGuardDecision(TExecGuardDecisionContext{}), std::invalid_argument);
}

// A multi-session station: a listed session with a client host has its own
// lists; every other process, of a listed session without one or of none, the console's.
TEST(ExecGuardDecisionMultiSession, EachProcessMeetsTheListsOfItsScope) {
  using namespace std::chrono_literals;
  testing::TempRoot root;
  testing::ScopedPlatform platform{root};
  root.WriteFile("sim/sessions.json", R"([
      {"id": 2, "domain": "LAB", "user": "alice", "state": "active"},
      {"id": 3, "domain": "LAB", "user": "bob", "client_host": "PC-12", "state": "active"}])");
  TUserSessionsList sessions(stTerminalServer, 0ms);
  sessions.AddUserSession(2, "LAB\\alice");
  const TUserSessionPtr bob = sessions.AddUserSession(3, "LAB\\bob");
  ASSERT_EQ(bob->Hostname(), "PC-12");

  TLicenseManagerData console;
  console.SetServerLists({Template(8, "*/game")}, {});
  bob->LMData().SetServerLists({Template(9, "*/steam")}, {});
  TExecGuardDecision decision(TExecGuardDecisionContext{[](const TProcessInfo& p) { return p.FSessionId != 0; }, {}, {}});
  TLicenseManagerContext context;
  context.GetProcessList = [] { return std::vector<TProcessInfo>(); };
  context.ProcessTerminate = [](const TProcessInfo&) { return true; };
  context.IsUserProcess = [](const TProcessInfo&) { return true; };
  context.ConsoleData = &console;
  context.MultiSession = true;
  context.Sessions = &sessions;
  context.UIModuleRuns = [](std::int64_t) { return true; };
  context.PublishSnapshot = [&](std::shared_ptr<const TAppControlSnapshot> snapshot) {
    decision.Publish(std::move(snapshot));
  };
  TLicenseManagerThread monitor(std::move(context));
  monitor.RunRound();

  struct Case {
    std::uint32_t Session;
    const char* Path;
    TExecVerdict Expected;
  };
  const Case cases[] = {
      {3, "/usr/bin/steam", TExecVerdict::Deny},  {3, "/usr/games/game", TExecVerdict::Allow},
      {2, "/usr/games/game", TExecVerdict::Deny}, {2, "/usr/bin/steam", TExecVerdict::Allow},
      {9, "/usr/games/game", TExecVerdict::Deny}, {9, "/usr/bin/steam", TExecVerdict::Allow},
  };
  std::uint64_t inode = 50;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.Session) + " " + c.Path);
    const TExecAttempt attempt = Attempt(c.Path, ++inode, 4000, kStudent, c.Session);
    ASSERT_EQ(decision.Judge(attempt).Verdict, TExecVerdict::Later);
    EXPECT_EQ(decision.Decide(attempt).Verdict, c.Expected);
  }
  // A refusal's message goes to the session's client host.
  EXPECT_EQ(decision.Snapshot()->ScopeOf(3)->Hostname, "PC-12");
  EXPECT_EQ(decision.Snapshot()->ScopeOf(2)->Hostname, "");
}

}  // namespace
}  // namespace kestrum
