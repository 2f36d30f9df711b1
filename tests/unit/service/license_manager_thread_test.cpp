// The controlled-application monitor over a scripted census: which processes are
// stopped and with which message, which events the journal gets, what the
// server is told is running, how sessions of a multi-session station are kept
// apart, and the loop around the rounds.
#include "service/appcontrol/license_manager_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/logger.h"
#include "common/settings.h"
#include "service/control/locker.h"
#include "service/serverlink/app_state.h"
#include "service/serverlink/logon_event.h"
#include "service/serverlink/user_cache.h"
#include "service/sessions/user_session.h"
#include "tests/support/child_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_root.h"

namespace kestrum {
namespace {

using namespace std::chrono_literals;
using testing::TLogCapture;

// The UI module's path, given to the monitor as UIModulePath and placed in censuses to show the
// module running.
constexpr const char* kUIModule = "/opt/kestrum-guard/stationdesk";

TProcessTemplate Template(std::int32_t id, std::string_view path) {
  TProcessTemplate result;
  result.FId = id;
  result.FSimpleProcessTemplates.emplace_back().SetPathTemplate(path);
  return result;
}

// By default a process runs in session 2, the console session that ActiveConsoleSessionId reports,
// as uid 1000, with start key 1. A different start key under the same pid makes a new sighting.
TProcessInfo Proc(std::uint32_t pid, std::string path, std::string description = "", std::uint32_t session = 2,
                  std::uint32_t uid = 1000, std::uint64_t start = 1) {
  TProcessInfo process;
  process.FPId = pid;
  process.FProcessPath = std::move(path);
  process.FName = std::move(description);
  process.FSessionId = session;
  process.FUid = uid;
  process.FStartKey = start;
  return process;
}

// The process as it runs the file with that inode (0: a file the system cannot tell).
TProcessInfo Running(TProcessInfo AProcess, std::uint64_t AnInode) {
  // The device number is fixed, so two sightings differ only in inode.
  AProcess.FExeDevice = 2049;
  AProcess.FExeInode = AnInode;
  return AProcess;
}

// The message shown when a forbidden application is stopped; its lines are separated by "\n\r".
std::string Licenses(const std::string& AName) {
  return "Application \"" + AName +
         "\" has been shut down by License Manager.\n\rError: Exceeded maximum number of licenses.\n\r"
         "Please contact System Administrator.";
}

// The message shown when kill-all stops a newly started observed application.
std::string NoNetwork(const std::string& AName) {
  return "Application \"" + AName +
         "\" has been shut down by License Manager.\n\rError: Lost Network Connection.\n\r"
         "Please contact System Administrator.";
}

// Whether another thread could take both locks of the data right now.
bool LocksFree(TLicenseManagerData& AData) {
  // The attempt runs on another thread and .get() waits for it. It therefore reports whether any
  // thread, the caller included, holds either lock, and both locks are released before it returns.
  return std::async(std::launch::async, [&AData] {
           std::unique_lock lists(AData.FCSServerLists, std::try_to_lock);
           std::unique_lock running(AData.FCSRunningApps, std::try_to_lock);
           return lists.owns_lock() && running.owns_lock();
         }).get();
}

class LicenseManagerTest : public ::testing::Test {
 protected:
  TLicenseManagerContext Context() {
    TLicenseManagerContext context;
    // The census is copied out under censusLock, because the loop thread calls this while a test
    // may be replacing it. Setting failCensus makes every call throw.
    context.GetProcessList = [this] {
      std::lock_guard lock(censusLock);
      ++censusCalls;
      if (failCensus) throw std::runtime_error("census broke");
      return census;
    };
    // The pid is recorded before the stubborn check, so a kill that fails still shows in kills; a
    // kill that works removes every census entry with the same Key.
    context.ProcessTerminate = [this](const TProcessInfo& AProcess) {
      NoteLocks();
      std::lock_guard lock(censusLock);
      kills.push_back(AProcess.FPId);
      if (stubborn.count(AProcess.FPId) > 0) return false;
      std::erase_if(census, [&](const TProcessInfo& p) { return p.Key() == AProcess.Key(); });
      return true;
    };
    // Session 0 or uid 0 marks a system process, which must never be stopped.
    context.IsUserProcess = [](const TProcessInfo& AProcess) { return AProcess.FSessionId != 0 && AProcess.FUid != 0; };
    context.ShowMessage = [this](const std::string& AText, const std::string& ATitle, std::int64_t ASession,
                                 const std::string& AHost) {
      NoteLocks();
      EXPECT_EQ(ATitle, "Kestrum System");
      messages.push_back(std::to_string(ASession) + "|" + AHost + "|" + AText);
    };
    context.AddAppEvent = [this](std::string_view AType, std::int32_t AnId, std::string_view AUser) {
      NoteLocks();
      events.push_back(std::string(AType) + " " + std::to_string(AnId) + " " + std::string(AUser));
    };
    context.WakePing = [this] { ++wakes; };
    context.KillAll = [this] { return killAll; };
    context.UIModulePath = kUIModule;
    context.StartApplication = [this](std::uint32_t ASession) { uiStarts.push_back(ASession); };
    context.InteractiveUserPresent = [this] { return userPresent; };
    context.LostUIModule = [this] { ++lostUIModule; };
    context.ConsoleData = &console;
    // Session 2 is the console, so its messages and events go through the console's data.
    context.ActiveConsoleSessionId = [] { return std::int64_t{2}; };
    // A 5 ms period keeps the loop tests short.
    context.Period = 5ms;
    return context;
  }

  TLicenseManagerThread& Monitor() {
    // The monitor is built on first use, from the fixture's state at that time; resetting monitor
    // gives a fresh one with no memory of earlier sightings.
    if (!monitor) monitor = std::make_unique<TLicenseManagerThread>(Context());
    return *monitor;
  }

  // Kills, messages and events must happen with the scope's locks released.
  void NoteLocks() {
    // A held lock only sets a flag, so the tests check once, at the end, that no callback ran
    // under a lock.
    for (TLicenseManagerData* data : watched) {
      if (!LocksFree(*data)) calledUnderLock = true;
    }
  }

  void SetCensus(std::vector<TProcessInfo> ACensus) {
    std::lock_guard lock(censusLock);
    census = std::move(ACensus);
  }

  void ClearRecords() {
    kills.clear();
    messages.clear();
    events.clear();
    uiStarts.clear();
  }

  TLicenseManagerData console;
  std::vector<TLicenseManagerData*> watched{&console};
  std::mutex censusLock;
  std::vector<TProcessInfo> census;
  // Atomic because the loop thread increments it while the test thread reads it.
  std::atomic<int> censusCalls{0};
  bool failCensus = false;
  std::set<std::uint32_t> stubborn;
  bool killAll = false;
  bool userPresent = false;
  bool calledUnderLock = false;
  std::vector<std::uint32_t> kills;
  std::vector<std::string> messages;
  std::vector<std::string> events;
  std::vector<std::uint32_t> uiStarts;
  int wakes = 0;
  int lostUIModule = 0;
  std::unique_ptr<TLicenseManagerThread> monitor;
};

// ---------------------------------------------------------------------------
// One scope, round by round

TEST_F(LicenseManagerTest, RoundsOfOneScope) {
  // One monitor round: the census it sees and the expected kills, messages, journal events and
  // running observed ids after it. Messages read "session|host|text" and events "type id user".
  struct Round {
    Round(std::vector<TProcessInfo> ACensus, std::vector<std::uint32_t> AKilled, std::vector<std::string> AMessages,
          std::vector<std::string> AEvents, std::vector<std::int32_t> ARunning, bool AKillAll = false,
          std::function<void(TLicenseManagerData&)> ABefore = {})
        : census(std::move(ACensus)), killed(std::move(AKilled)), messages(std::move(AMessages)),
          events(std::move(AEvents)), running(std::move(ARunning)), killAll(AKillAll), before(std::move(ABefore)) {}
    std::vector<TProcessInfo> census;
    std::vector<std::uint32_t> killed;
    std::vector<std::string> messages;
    std::vector<std::string> events;
    std::vector<std::int32_t> running;
    bool killAll = false;
    // Runs before the round (the server changing the lists).
    std::function<void(TLicenseManagerData&)> before;
  };
  struct Scenario {
    const char* name;
    TProcessTemplateList forbidden;
    TProcessTemplateList observed;
    std::set<std::uint32_t> stubborn;
    std::vector<Round> rounds;
  };
  // Its description names it in the message; without one the executable's file name is used.
  const TProcessInfo game = Proc(500, "/usr/games/game", "Super Game");
  const TProcessInfo gimp = Proc(100, "/usr/bin/gimp");
  // Two copies of the same program: the running list holds one id per process, so both copies give
  // {1, 1}.
  const TProcessInfo gimp2 = Proc(101, "/usr/bin/gimp");
  const TProcessInfo steam = Proc(200, "/usr/bin/steam");
  const TProcessInfo cad = Proc(300, "/usr/bin/cad");
  // Together these rows fix the rules below. A running application forbidden later stays and is
  // reported under the forbidden template's id, as the system's processes are. A stubborn process
  // is stopped every round but messaged once, until its start key changes. A reused pid or an exec
  // is a new sighting.
  const Scenario scenarios[] = {
      {"a forbidden application is stopped at once, named by its description",
       {Template(3, "*/game")}, {}, {},
       {{{game}, {500}, {"2||" + Licenses("Super Game")}, {}, {}},
        {{}, {}, {}, {}, {}}}},
      {"without a description the message names the executable",
       {Template(3, "*/game")}, {}, {},
       {{{Proc(501, "/usr/games/game")}, {501}, {"2||" + Licenses("game")}, {}, {}}}},
      {"two copies of an observed application: one start, one stop after the last",
       {}, {Template(1, "*/gimp")}, {},
       {{{gimp}, {}, {}, {"app_start 1 "}, {1}},
        {{gimp, gimp2}, {}, {}, {}, {1, 1}},
        {{gimp2}, {}, {}, {}, {1}},
        {{}, {}, {}, {"app_stop 1 "}, {}}}},
      {"kill-all stops a new observed application and keeps one already running",
       {}, {Template(1, "*/gimp"), Template(2, "*/steam")}, {},
       {{{gimp}, {}, {}, {"app_start 1 "}, {1}},
        {{gimp, steam}, {200}, {"2||" + NoNetwork("steam")}, {}, {1}, true},
        {{gimp}, {}, {}, {}, {1}, true}}},
      {"applications forbidden while they run keep running under their ids",
       {}, {Template(1, "*/gimp")}, {},
       {{{gimp, cad}, {}, {}, {"app_start 1 "}, {1}},
        {{gimp, cad}, {}, {}, {"app_start 3 "}, {1, 3}, false,
         [](TLicenseManagerData& AData) { AData.SetServerLists({Template(1, "*/gimp"), Template(3, "*/cad")}, {}); }}}},
      {"observed wins over forbidden while kill-all is off",
       {Template(9, "*/gimp")}, {Template(1, "*/gimp")}, {},
       {{{gimp}, {}, {}, {"app_start 1 "}, {1}}}},
      {"the system's processes are never stopped",
       {Template(3, "*")}, {}, {},
       {{{Proc(1, "/usr/sbin/sshd", "", 0, 0), Proc(900, "/usr/lib/xorg/Xorg", "", 2, 0)},
         {}, {}, {"app_start 3 "}, {3, 3}}}},
      {"a survivor is stopped every round but its user is told once",
       {Template(3, "*/game")}, {}, {500},
       {{{game}, {500}, {"2||" + Licenses("Super Game")}, {}, {}},
        {{game}, {500}, {}, {}, {}},
        {{}, {}, {}, {}, {}},
        {{Proc(500, "/usr/games/game", "Super Game", 2, 1000, 2)}, {500}, {"2||" + Licenses("Super Game")}, {}, {}}}},
      {"a reused pid does not inherit the leave to run",
       {Template(3, "*/game")}, {}, {},
       {{{Proc(500, "/usr/bin/cad")}, {}, {}, {}, {}},
        {{Proc(500, "/usr/games/game", "", 2, 1000, 7)}, {500}, {"2||" + Licenses("game")}, {}, {}}}},
      {"a process that runs another program (exec) is a new sighting",
       {Template(3, "*/game")}, {}, {},
       {{{Running(Proc(500, "/usr/bin/dash"), 11)}, {}, {}, {}, {}},
        {{Running(Proc(500, "/usr/games/game"), 12)}, {500}, {"2||" + Licenses("game")}, {}, {}}}},
      {"a message goes to the session the process runs in",
       {Template(3, "*/game")}, {}, {},
       {{{Proc(500, "/usr/games/game", "", 5)}, {500}, {"5||" + Licenses("game")}, {}, {}}}},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    // Each scenario starts with a new monitor and reset console lists, so no sighting carries over
    // from the last one.
    monitor.reset();
    console.SetServerLists(s.forbidden, s.observed);
    console.SetRunningObservedApps({});
    console.FAllowedApps.clear();
    stubborn = s.stubborn;
    wakes = 0;
    int changes = 0;
    for (std::size_t i = 0; i < s.rounds.size(); ++i) {
      SCOPED_TRACE("round " + std::to_string(i + 1));
      const Round& r = s.rounds[i];
      // The hook runs before the census is set, as if the server changed the lists between rounds.
      if (r.before) r.before(console);
      killAll = r.killAll;
      SetCensus(r.census);
      ClearRecords();
      // RunRound reports a change exactly when it produced journal events, as the next checks
      // require.
      const bool changed = Monitor().RunRound();
      EXPECT_EQ(kills, r.killed);
      EXPECT_EQ(messages, r.messages);
      EXPECT_EQ(events, r.events);
      EXPECT_EQ(console.RunningObservedApps(), r.running);
      EXPECT_EQ(changed, !r.events.empty());
      changes += changed ? 1 : 0;
    }
    // The count runs over every round of the scenario, not only the last.
    EXPECT_EQ(wakes, changes) << "the ping loop is woken after every round that changed something";
  }
  // Checked once for all scenarios, from the flag NoteLocks set.
  EXPECT_FALSE(calledUnderLock) << "kills, messages and events wait for the locks to be released";
}

TEST_F(LicenseManagerTest, AMissingUIModuleIsReportedOnlyWhileAUserIsThere) {
  const std::vector<TProcessInfo> withModule = {Proc(10, "/usr/bin/bash"), Proc(11, kUIModule)};
  const std::vector<TProcessInfo> withoutModule = {Proc(10, "/usr/bin/bash")};
  TLogCapture log;
  struct Case {
    bool present;
    bool module;
    int lost;
  };
  // No user and no module: nothing reported. A user with the module: nothing. A user without the
  // module: one report and a log line.
  for (const Case c : {Case{false, false, 0}, Case{true, true, 0}, Case{true, false, 1}}) {
    userPresent = c.present;
    SetCensus(c.module ? withModule : withoutModule);
    lostUIModule = 0;
    log.Clear();
    Monitor().RunRound();
    EXPECT_EQ(lostUIModule, c.lost) << c.present << c.module;
    EXPECT_EQ(log.Has("Not found UI Module??"), c.lost == 1);
    // Only a multi-session monitor starts the UI module; here uiStarts must stay empty.
    EXPECT_TRUE(uiStarts.empty()) << "a single-session station does not start modules itself";
  }
  // A round run directly after Stop must not report the missing module, even with a user present
  // and the module absent.
  Monitor().Stop();
  lostUIModule = 0;
  Monitor().RunRound();
  EXPECT_EQ(lostUIModule, 0) << "not while the monitor is stopping";
}

// ---------------------------------------------------------------------------
// A multi-session station

class MultiSessionTest : public LicenseManagerTest {
 protected:
  void SetUp() override {
    // The simulated platform reads the sessions from sim/sessions.json; only bob's session has a
    // client host.
    root.WriteFile("sim/sessions.json", R"([
      {"id": 2, "domain": "LAB", "user": "alice", "state": "active"},
      {"id": 3, "domain": "LAB", "user": "bob", "client_host": "PC-12", "state": "active"},
      {"id": 4, "domain": "LAB", "user": "carol", "state": "active"}])");
    // The sessions list is built with stTerminalServer and 0 ms.
    sessions = std::make_unique<TUserSessionsList>(stTerminalServer, 0ms);
    alice = sessions->AddUserSession(2, "LAB\\alice");
    bob = sessions->AddUserSession(3, "LAB\\bob");
    carol = sessions->AddUserSession(4, "LAB\\carol");
    ASSERT_EQ(bob->Hostname(), "PC-12");
    ASSERT_EQ(alice->Hostname(), "");
    // Bob's scope has its own data, so its locks are watched too.
    watched.push_back(&bob->LMData());
  }

  TLicenseManagerThread& Monitor() {
    if (!monitor) {
      TLicenseManagerContext context = Context();
      // Multi-session mode checks each listed session against its own data; processes of sessions
      // not in the list meet the console's lists.
      context.MultiSession = true;
      context.Sessions = sessions.get();
      monitor = std::make_unique<TLicenseManagerThread>(context);
    }
    return *monitor;
  }

  testing::TempRoot root;
  testing::ScopedPlatform platform{root};
  std::unique_ptr<TUserSessionsList> sessions;
  TUserSessionPtr alice, bob, carol;
};

TEST_F(MultiSessionTest, SessionsAreCheckedApartAndTheConsoleReportsTheirUnion) {
  // Alice and carol use the console's lists, which forbid the game and observe gimp and steam.
  // Bob's own lists forbid steam and observe only gimp.
  console.SetServerLists({Template(3, "*/game")}, {Template(1, "*/gimp"), Template(2, "*/steam")});
  bob->LMData().SetServerLists({Template(2, "*/steam")}, {Template(1, "*/gimp")});
  std::vector<TProcessInfo> steady = {Proc(100, "/usr/bin/gimp", "", 2), Proc(110, "/usr/bin/cad", "", 2),
                                      Proc(200, "/usr/bin/steam", "", 4), Proc(201, kUIModule, "", 4),
                                      Proc(301, "/usr/bin/gimp", "", 3)};
  std::vector<TProcessInfo> first = steady;
  first.push_back(Proc(300, "/usr/bin/steam", "Steam", 3));
  first.push_back(Proc(400, "/usr/games/game", "", 5));
  SetCensus(first);

  EXPECT_TRUE(Monitor().RunRound());
  // Bob's steam is stopped by his own lists, with his host in the message; the game in unlisted
  // session 5 is stopped by the console's.
  EXPECT_EQ(kills, (std::vector<std::uint32_t>{300, 400}))
      << "a process of a session the list does not hold meets the console's lists";
  EXPECT_EQ(messages, (std::vector<std::string>{"3|PC-12|" + Licenses("Steam"), "5||" + Licenses("game")}));
  // An event's user is domain, user and host, with an empty host after the last backslash for
  // local sessions.
  EXPECT_EQ(events, (std::vector<std::string>{"app_start 1 LAB\\alice\\", "app_start 1 LAB\\bob\\PC-12",
                                              "app_start 2 LAB\\carol\\"}));
  // The console reports each id once across its sessions, so alice's and carol's ids join as {1,
  // 2}, while bob's scope keeps its own list.
  EXPECT_EQ(console.RunningObservedApps(), (std::vector<std::int32_t>{1, 2}));
  EXPECT_EQ(bob->LMData().RunningObservedApps(), (std::vector<std::int32_t>{1}));
  // Session 4 already runs the module, so it is started only in sessions 2 and 3.
  EXPECT_EQ(uiStarts, (std::vector<std::uint32_t>{2, 3})) << "the module is started where it is missing";
  EXPECT_EQ(wakes, 1);

  // The server forbids cad on the console while alice runs it: it stays allowed,
  // and carol's check after alice's does not take that away.
  console.SetServerLists({Template(3, "*/game"), Template(5, "*/cad")}, {Template(1, "*/gimp"), Template(2, "*/steam")});
  for (int round = 0; round < 3; ++round) {
    SetCensus(steady);
    ClearRecords();
    Monitor().RunRound();
    EXPECT_TRUE(kills.empty());
    // Only the first round journals cad as running under 5; a later round has no start or stop for
    // it.
    EXPECT_EQ(events, round == 0 ? std::vector<std::string>{"app_start 5 LAB\\alice\\"} : std::vector<std::string>{})
        << "no flipping between the console's sessions";
    EXPECT_EQ(console.RunningObservedApps(), (std::vector<std::int32_t>{1, 2, 5}));
  }

  // Carol logs off: her applications stop with her.
  sessions->RemoveUserSession(carol);
  std::erase_if(steady, [](const TProcessInfo& AProcess) { return AProcess.FSessionId == 4; });
  SetCensus(steady);
  ClearRecords();
  EXPECT_TRUE(Monitor().RunRound());
  // Removing carol's session and her processes ends her observed application in the console's
  // list, with her name on the stop event.
  EXPECT_EQ(events, (std::vector<std::string>{"app_stop 2 LAB\\carol\\"}));
  EXPECT_EQ(console.RunningObservedApps(), (std::vector<std::int32_t>{1, 5}));
  EXPECT_FALSE(calledUnderLock);
}

TEST_F(MultiSessionTest, ProcessesOfSessionsTheListDoesNotHoldMeetTheConsolesLists) {
  // The console forbids the game and steam and observes gimp; bob's own lists observe steam.
  console.SetServerLists({Template(3, "*/game"), Template(2, "*/steam")}, {Template(1, "*/gimp")});
  bob->LMData().SetServerLists({}, {Template(2, "*/steam")});
  // Session 9 is the user's SSH session, which the list does not hold.
  SetCensus({Proc(600, "/usr/games/game", "", 9), Proc(601, "/usr/games/game", "", 0, 0),
             Proc(602, "/usr/bin/gimp", "", 9), Proc(300, "/usr/bin/steam", "", 3)});

  EXPECT_TRUE(Monitor().RunRound());
  // Pid 601 runs the game as a system process (session 0, uid 0), so it is left alone; the same
  // program in session 9 is stopped.
  EXPECT_EQ(kills, (std::vector<std::uint32_t>{600})) << "the system's process is left alone";
  EXPECT_EQ(messages, (std::vector<std::string>{"9||" + Licenses("game")}));
  // Bob's event comes first, then those of processes in no listed session, which carry an empty
  // user; the system's game is reported as running under 3.
  EXPECT_EQ(events, (std::vector<std::string>{"app_start 2 LAB\\bob\\PC-12", "app_start 1 ", "app_start 3 "}));
  EXPECT_EQ(console.RunningObservedApps(), (std::vector<std::int32_t>{1, 3}));
  EXPECT_EQ(uiStarts, (std::vector<std::uint32_t>{2, 3, 4})) << "no UI module for processes of no listed session";

  // Bob disconnects and his session leaves the list: the steam his own lists let
  // run now meets the console's lists, which forbid it. It keeps its leave.
  sessions->RemoveUserSession(bob);
  SetCensus({Proc(602, "/usr/bin/gimp", "", 9), Proc(300, "/usr/bin/steam", "", 3)});
  ClearRecords();
  EXPECT_TRUE(Monitor().RunRound());
  EXPECT_TRUE(kills.empty());
  // Bob's steam, now in no listed session, is already running, so it keeps running and is
  // journalled under the console's id 2. The system game is gone, so 3 stops.
  EXPECT_EQ(events, (std::vector<std::string>{"app_start 2 ", "app_stop 3 "}));
  EXPECT_EQ(console.RunningObservedApps(), (std::vector<std::int32_t>{1, 2}));

  // It starts again under the same pid: a new sighting.
  SetCensus({Proc(300, "/usr/bin/steam", "", 3, 1000, 2)});
  ClearRecords();
  Monitor().RunRound();
  EXPECT_EQ(kills, (std::vector<std::uint32_t>{300}));
  EXPECT_FALSE(calledUnderLock);
}

// ---------------------------------------------------------------------------
// The loop

TEST_F(LicenseManagerTest, LoopRunsEveryPeriodSurvivesErrorsAndStopsPromptly) {
  TLogCapture log;
  // Every census throws, so the loop must log each error and carry on.
  failCensus = true;
  Monitor().Resume();
  // Three calls at a 5 ms period show the loop went on after the first exception.
  ASSERT_TRUE(testing::WaitUntil([this] { return censusCalls.load() >= 3; }, 10s));
  EXPECT_TRUE(log.Has("Error in License Manager census broke"));
  const auto start = std::chrono::steady_clock::now();
  Monitor().Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  const int calls = censusCalls.load();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(censusCalls.load(), calls) << "no round after Stop";
  // The launch line appears once, from the single Resume.
  EXPECT_EQ(log.Count("License Manager has been launched"), 1);
  Monitor().Resume();
  // After Stop, Resume starts no further rounds.
  EXPECT_EQ(censusCalls.load(), calls) << "a stopped monitor does not start again";
}

TEST_F(LicenseManagerTest, ProgramStartsBringRoundsForwardAtMostOnePerGapAndNoneIsLost) {
  std::mutex startsLock;
  std::function<void()> onStart;
  int watchCalls = 0;
  std::vector<std::chrono::steady_clock::time_point> rounds;
  TLicenseManagerContext context = Context();
  // With a one-hour period every round after the first must come from a program start; rounds
  // after a start are at least 50 ms apart.
  context.Period = 1h;
  context.StartsGap = 50ms;
  context.GetProcessList = [&] {
    std::lock_guard lock(censusLock);
    rounds.push_back(std::chrono::steady_clock::now());
    return census;
  };
  // The monitor hands WatchStarts its callback; it is kept under startsLock so the test can call
  // it from its own thread.
  context.WatchStarts = [&](std::function<void()> AOnStart) {
    std::lock_guard lock(startsLock);
    onStart = std::move(AOnStart);
    ++watchCalls;
    return true;
  };
  const auto start = [&] {
    std::lock_guard lock(startsLock);
    if (onStart) onStart();
  };
  const auto roundCount = [&] {
    std::lock_guard lock(censusLock);
    return rounds.size();
  };
  monitor = std::make_unique<TLicenseManagerThread>(std::move(context));
  Monitor().Resume();
  ASSERT_TRUE(testing::WaitUntil([&] { return roundCount() == 1; }, 10s));

  // One start: a round long before the period's end.
  start();
  ASSERT_TRUE(testing::WaitUntil([&] { return roundCount() == 2; }, 10s));

  // A burst of starts for a while: never more rounds than the gap allows, and the
  // last start still gets a round that begins after it.
  const std::size_t before = roundCount();
  const auto burstBegin = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point lastStart;
  // A start every millisecond for 500 ms, far more often than the 50 ms gap allows.
  while (std::chrono::steady_clock::now() - burstBegin < 500ms) {
    lastStart = std::chrono::steady_clock::now();
    start();
    std::this_thread::sleep_for(1ms);
  }
  const auto burst = std::chrono::steady_clock::now() - burstBegin;
  // A start that falls inside the gap must still get a round that begins after it.
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        std::lock_guard lock(censusLock);
        return rounds.back() > lastStart;
      },
      10s))
      << "the last start was lost";
  std::this_thread::sleep_for(200ms);
  const std::size_t during = roundCount() - before;
  EXPECT_GE(during, 2u);
  // One round may already be due as the burst begins, and one follows its end.
  EXPECT_LE(during, static_cast<std::size_t>(burst / 50ms) + 2);

  Monitor().Stop();
  std::lock_guard lock(startsLock);
  EXPECT_FALSE(onStart) << "Stop ends the watch";
  // onStart is only ever set inside WatchStarts, so an empty one after Stop shows that Stop called
  // WatchStarts a second time with an empty callback.
  EXPECT_EQ(watchCalls, 2);
}

TEST(LicenseManagerContext, RequiredPartsAreChecked) {
  TLicenseManagerData console;
  TLicenseManagerContext context;
  context.ConsoleData = &console;
  // A context with only ConsoleData set is refused by the constructor.
  EXPECT_THROW(TLicenseManagerThread{context}, std::invalid_argument);
}

// ---------------------------------------------------------------------------
// The saved lists and the administrator test

TEST_F(LicenseManagerTest, SavedListFeedsTheFirstRoundAndAWrongKeyLeavesItIdle) {
  testing::TempRoot root;
  testing::ScopedPlatform platform{root};
  TSettings settings;
  settings.SetPasswordHash("kAHHuPzBC9QOgt10VAS/im==");
  // The full-name lookup returns the name itself, so nothing reaches the platform's account data.
  TUserCache users(false, [](std::string_view u) { return std::string(u); });
  TGuardEventsInfo journal(users, {});
  TLocker locker;
  auto makeState = [&] {
    TApplicationStateContext context;
    context.Settings = &settings;
    context.Journal = &journal;
    context.ConsoleLocker = &locker;
    return std::make_unique<TApplicationState>(std::move(context));
  };
  // The server's lists arrive once and are saved.
  ASSERT_TRUE(makeState()->ProcessState(
      "<answer version=\"2.2\"><control_state><lock_status>unlocked</lock_status><apps>"
      "<app_cache modifytime=\"1\">"
      "<application id=\"1\"><path>*/gimp</path><company>*</company><version>*</version><name>*</name></application>"
      "<application id=\"3\"><path>*/game</path><company>*</company><version>*</version><name>*</name></application>"
      "</app_cache><restrict><id>3</id></restrict></apps></control_state></answer>"));

  struct Case {
    const char* hash;
    bool loaded;
    std::vector<std::uint32_t> killed;
    std::size_t journalEvents;
  };
  // The first hash matches the one the lists were saved under: they load, the game (500) is
  // stopped and gimp gives one journal event. Any other hash makes ReadSavedList fail, and the
  // round stops and journals nothing.
  const Case cases[] = {{"kAHHuPzBC9QOgt10VAS/im==", true, {500}, 1}, {"Hv2TnKp9cYeRj7uWsAq4mD==", false, {}, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hash);
    settings.SetPasswordHash(c.hash);
    const std::size_t eventsBefore = journal.Count();
    // A new TApplicationState stands for a service restart that must read the lists back from
    // disk.
    std::unique_ptr<TApplicationState> state = makeState();  // a service start
    TLicenseManagerContext context = Context();
    context.ConsoleData = &state->LMData();
    // The monitor's first round uses the lists read from disk, since no server answer reaches this
    // new state.
    context.LoadSavedList = [&state] { return state->ReadSavedList(); };
    context.AddAppEvent = [&journal](std::string_view AType, std::int32_t AnId, std::string_view AUser) {
      journal.AddAppEvent(AType, AnId, AUser);
    };
    TLicenseManagerThread lm(context);
    EXPECT_EQ(lm.ReadSavedList(), c.loaded);
    SetCensus({Proc(100, "/usr/bin/gimp"), Proc(500, "/usr/games/game")});
    ClearRecords();
    lm.RunRound();
    EXPECT_EQ(kills, c.killed);
    EXPECT_EQ(journal.Count() - eventsBefore, c.journalEvents);
  }
}

TEST_F(LicenseManagerTest, CurrentUserAdminIsTheDesktopOwnersMembership) {
  testing::TempRoot root;
  // The simulated station lists "teacher" as its only administrator.
  root.WriteFile("sim/station.json", R"({"admins": ["teacher"]})");
  testing::ScopedPlatform platform{root, "sim"};
  std::string desktopUser;
  TLicenseManagerContext context = Context();
  context.InteractiveUsername = [&desktopUser] { return desktopUser; };
  TLicenseManagerThread lm(context);
  struct Case {
    const char* user;
    bool admin;
  };
  for (const Case c : {Case{"", false}, Case{"LAB\\teacher", true}, Case{"LAB\\alice", false}}) {
    desktopUser = c.user;
    std::string user = "stale";
    // The desktop user is written into the out argument, replacing "stale" even with an empty
    // name. Membership ignores the domain, so "LAB\\teacher" counts as an administrator.
    EXPECT_EQ(lm.IsCurrentUserAdmin(user), c.admin) << c.user;
    EXPECT_EQ(user, c.user);
  }
}

TEST(LicenseManagerHelpers, IdListsCompareAsSets) {
  // The arguments are the old and new id lists. Ids present only in the old list are finished, and
  // ids only in the new list are started. Each result is sorted with duplicates removed.
  const auto [finished, started] = TLicenseManagerThread::DiffIdLists({3, 1, 1, 2}, {2, 4, 4, 5});
  EXPECT_EQ(finished, (std::vector<std::int32_t>{1, 3}));
  EXPECT_EQ(started, (std::vector<std::int32_t>{4, 5}));
  // Ids are joined with ", ", and an empty list gives an empty string.
  EXPECT_EQ(TLicenseManagerThread::JoinIds({4, 5, 17}), "4, 5, 17");
  EXPECT_EQ(TLicenseManagerThread::JoinIds({}), "");
}

}  // namespace
}  // namespace kestrum
