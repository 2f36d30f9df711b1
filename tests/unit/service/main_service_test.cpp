/*
 * Tests the main service singleton on a simulated station: event word packing, reactions to
 * session events, start and stop, lock status pushes to the console switch, kept lock status
 * across restarts, first-run key store values and station facts. MainServiceTest writes
 * station.json and sessions.json under a TempRoot that ScopedPlatform serves, then takes the
 * singleton and attaches a Recorder to its seams. Recorder turns every seam call into one text
 * line, so a whole run compares against a list of expected strings. TearDown releases the
 * instance, and looping tests release it after each case so the next case reads fresh station
 * files. TOnLogLine runs a task from inside a logging thread, which places a session event in the
 * middle of a lock.
 */
#include "service/host/main_service.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "common/logger.h"
#include "common/utils.h"
#include "service/host/svc_mgr.h"
#include "tests/support/sim_actions.h"
#include "tests/support/temp_root.h"

namespace kestrum {
namespace {

using testing::ScopedPlatform;
using testing::TempRoot;

// A session change packs its type and session id into one word, as 305 = 3 * 100 + 5 shows for
// type 5 in session 3. A power event keeps only its type, and any other control gives 0. The loop
// checks the round trip for types 1 to 11 and for ids up to 21474835, where the word still fits a
// signed 32-bit value.
TEST(EventWord, SessionChangeAndPowerEventTravelIntact) {
  EXPECT_EQ(MakeEventWord(SERVICE_CONTROL_SESSIONCHANGE, 5, 3), 305);
  EXPECT_EQ(SplitSessionEventWord(305), (std::pair<int, std::int32_t>{5, 3}));
  EXPECT_EQ(MakeEventWord(SERVICE_CONTROL_POWEREVENT, 7, 99), 7);
  EXPECT_EQ(MakeEventWord(SERVICE_CONTROL_STOP, 5, 3), 0);
  for (std::uint32_t id : {0u, 1u, 1000000u, 21474835u}) {
    for (int type = 1; type <= 11; ++type) {
      const auto [t, s] = SplitSessionEventWord(MakeEventWord(SERVICE_CONTROL_SESSIONCHANGE, type, id));
      EXPECT_EQ(t, type);
      EXPECT_EQ(static_cast<std::uint32_t>(s), id);
    }
  }
}

// What the main service asked of the workers that are not part of it.
struct Recorder {
  // One line per seam call, in the order the service made them.
  std::vector<std::string> Calls;
  // Every lambda captures this, so the Recorder must outlive any use of these seams. The fixture
  // member and the block-scoped recorder in the http test both outlive the instance, which is
  // released before they go.
  void Attach(TMainServiceSeams& seams) {
    // Formats the call as "login FQN [admin] host=HOST" and ignores the session id. An empty host
    // still leaves "host=".
    seams.LoginUser = [this](const std::string& fqn, bool admin, const std::string& host, std::uint32_t) {
      Calls.push_back("login " + fqn + (admin ? " admin" : "") + " host=" + host);
    };
    seams.LogoutUser = [this](const std::string& user, std::uint32_t id) {
      Calls.push_back("logout " + user + " " + std::to_string(id));
    };
    seams.StartApplication = [this](std::uint32_t id) { Calls.push_back("start-ui " + std::to_string(id)); };
    seams.UserLogin = [this](std::uint32_t id, bool present) {
      Calls.push_back("user-login " + std::to_string(id) + (present ? " present" : " absent"));
    };
    seams.StopUIModule = [this](std::uint32_t id) { Calls.push_back("stop-ui " + std::to_string(id)); };
    seams.UserLogoff = [this](bool present) { Calls.push_back(present ? "user-logoff present" : "user-logoff absent"); };
    // Fixed on purpose. An expected line with journal-user shows that the service took the name
    // from this seam and not from the session list.
    seams.CurrentUserName = [] { return std::string("LAB\\journal-user"); };
    // The command server is not what these tests drive; it would take the listener port.
    seams.StartCommandServer = [] {};
  }
};

class MainServiceTest : public ::testing::Test {
 protected:
  void TearDown() override { TMainService::ReleaseInstance(); }
  // Lists "teacher" among the admins, which is why every teacher login is recorded with "admin".
  void Station(const std::string& type, const std::string& sessions) {
    root.WriteFile("sim/station.json", R"({"computer_name": "LAB-07", "admins": ["teacher"], "station_type": ")" +
                                           type + "\"}");
    root.WriteFile("sim/sessions.json", sessions);
  }
  // Attaches the recorder on each call, so an instance created after a ReleaseInstance also
  // reports its calls.
  TMainService& Service() {
    auto& service = TMainService::Instance();
    recorder.Attach(service.Seams());
    return service;
  }

  TempRoot root;
  ScopedPlatform platform{root};
  Recorder recorder;
};

// Session 2 is alice at the console, session 3 is teacher from PC-12, and session 4 is connected
// with no user.
constexpr const char* kSessions = R"([
  {"id": 2, "domain": "LAB", "user": "alice", "state": "active"},
  {"id": 3, "domain": "LAB", "user": "teacher", "client_host": "PC-12", "state": "active"},
  {"id": 4, "domain": "", "user": "", "state": "connected"}])";

// Each event is a (type, id) pair passed to SessionChanged. The case names show type 3 as a remote
// connect, 4 as a remote disconnect, 5 as a logon, 6 as a logoff, and 7 and 8 as lock and unlock.
TEST_F(MainServiceTest, SessionEventsTable) {
  struct Case {
    const char* name;
    const char* stationType;
    std::vector<std::pair<int, std::uint32_t>> events;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"single: logon", "regular", {{5, 2}}, {"login LAB\\alice host=", "user-login 2 present"}},
      {"single: logon without user", "regular", {{5, 4}}, {"user-login 4 present"}},
      {"single: logoff uses the journal's user", "regular", {{6, 2}},
       {"logout LAB\\journal-user 2", "user-logoff present"}},
      {"single: remote connect and disconnect are ignored", "regular", {{3, 3}, {4, 3}}, {}},
      {"single: lock, unlock and unknown events only log", "regular", {{7, 2}, {8, 2}, {1, 2}, {42, 2}}, {}},
      {"multi: remote logon starts the UI module", "terminal_server", {{5, 3}},
       {"login LAB\\teacher admin host=PC-12", "start-ui 3"}},
      {"multi: console logon", "terminal_server", {{5, 2}}, {"login LAB\\alice host=", "user-login 2 present"}},
      {"multi: remote connect of a session with a user", "terminal_server", {{3, 3}},
       {"login LAB\\teacher admin host=PC-12", "start-ui 3"}},
      {"multi: remote connect of a session without a user", "terminal_server", {{3, 4}}, {}},
      {"multi: remote disconnect with an entry", "terminal_server", {{5, 3}, {4, 3}},
       {"login LAB\\teacher admin host=PC-12", "start-ui 3", "logout LAB\\teacher 3", "stop-ui 3",
        "user-logoff absent"}},
      {"multi: remote disconnect without an entry", "terminal_server", {{4, 2}},
       {"logout  2", "stop-ui 2", "user-logoff absent"}},
      {"multi: logoff with an entry takes its user", "terminal_server", {{5, 3}, {6, 3}},
       {"login LAB\\teacher admin host=PC-12", "start-ui 3", "logout LAB\\teacher 3", "user-logoff absent"}},
      {"multi: logoff of an unknown session is harmless", "terminal_server", {{6, 77}},
       {"logout LAB\\journal-user 77", "user-logoff present"}},
  };
  // Calls are cleared before each case, and the instance is released at its end, so no case sees
  // another case's entries or station type.
  for (const auto& c : cases) {
    Station(c.stationType, kSessions);
    recorder.Calls.clear();
    auto& service = Service();
    for (const auto& [type, id] : c.events) service.SessionChanged(type, id);
    EXPECT_EQ(recorder.Calls, c.expected) << c.name;
    TMainService::ReleaseInstance();
  }
}

TEST_F(MainServiceTest, RemoteEntryIsKeptWithItsHostnameUntilLogoff) {
  Station("terminal_server", kSessions);
  auto& service = Service();
  service.Seams().LogoutUser = nullptr;  // no login handler: the service drops the entry itself
  service.SessionChanged(5, 3);
  ASSERT_NE(service.UserSessions(), nullptr);
  // The session was given "PC-12", so this lower-case lookup succeeding shows that host names
  // match without regard to case.
  auto entry = service.UserSessions()->GetUserSessionByHostname("pc-12");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->SessionId(), 3u);
  service.SessionChanged(6, 3);
  EXPECT_EQ(service.UserSessions()->GetUserSessionBySessionId(3), nullptr);
  EXPECT_EQ(entry->Username(), "LAB\\teacher");  // a holder keeps a valid object
}

TEST_F(MainServiceTest, StartLogsOnExistingSessionsAndStopRunsOnce) {
  Station("regular", kSessions);
  auto& service = Service();
  int stops = 0;
  service.Seams().SendToServer = [&](const std::string& request) {
    ++stops;
    EXPECT_NE(request.find("<name>i_am_turning_off</name>"), std::string::npos);
    return std::pair<std::string, std::string>{"rrOk", ""};
  };
  // Stoped is true before any Start.
  EXPECT_TRUE(service.Stoped());
  service.Start();
  EXPECT_FALSE(service.Stoped());
  EXPECT_TRUE(service.hStartedEvent().IsSet());
  // The last active session in enumeration order is the console's.
  EXPECT_EQ(recorder.Calls,
            (std::vector<std::string>{"login LAB\\teacher admin host=", "user-login 3 present"}));
  // The second Stop must not send "i_am_turning_off" again: stops stays 1.
  service.Stop();
  service.Stop();
  EXPECT_EQ(stops, 1);
  EXPECT_TRUE(service.Stoped());
}

// The locker stores a status only after it has pushed it: the console switch
// must follow the status being pushed, from its first push on, not the one before.
TEST_F(MainServiceTest, TheConsoleSwitchFollowsEachPushOfTheLockAtOnce) {
  // The instance is taken without the Recorder, so the real seams other than these three run.
  Station("regular", R"([{"id": 2, "domain": "LAB", "user": "alice", "state": "active"}])");
  auto& service = TMainService::Instance();
  service.Seams().StartCommandServer = [] {};
  service.Seams().LocalLinkListens = [] { return false; };  // no StationDesk is started
  service.Seams().SendToServer = [](const std::string&) { return std::pair<std::string, std::string>{"rrOk", ""}; };
  service.Start();
  // Keeps the "locked" flag of every console_switch action, in order.
  const auto switches = [&] {
    std::vector<bool> locked;
    for (const auto& action : testing::SimActions(root, "console_switch")) locked.push_back(action.value("locked", false));
    return locked;
  };
  EXPECT_TRUE(switches().empty());
  // The sequence runs Locked to {true}, Halflocked adds nothing, and Unlocked appends false. The
  // last Locked appends true, and Stop then appends a final false.
  service.Locker().SetLocked(lsLocked);
  EXPECT_EQ(switches(), std::vector<bool>{true});
  service.Locker().SetLocked(lsHalflocked);
  EXPECT_EQ(switches(), std::vector<bool>{true});
  service.Locker().SetLocked(lsUnlocked);
  EXPECT_EQ(switches(), (std::vector<bool>{true, false}));
  service.Locker().SetLocked(lsLocked);
  service.Stop();
  EXPECT_EQ(switches(), (std::vector<bool>{true, false, true, false}));
}

// Runs a task once, in the thread that logs the line and at that moment: a
// stand-in for another thread that acts just then.
class TOnLogLine : public TLoggerHandler {
 public:
  // Listens at logFinest and is active from construction, so any logged line reaches Notify.
  TOnLogLine(std::string AText, std::function<void()> ATask)
      : TLoggerHandler(logFinest), FText(std::move(AText)), FTask(std::move(ATask)) {
    SetActive(true);
  }
  // Unregistering here stops the task, which captures locals by reference, from running after its
  // scope ends.
  ~TOnLogLine() override { TLogger::UnregisterHandler(this); }
  void Notify(const std::string& AMessage) override {
    // FDone is set before FTask runs, so a matching line logged by the task itself does not start
    // it a second time.
    if (FDone || AMessage.find(FText) == std::string::npos) return;
    FDone = true;
    FTask();
  }

 private:
  const std::string FText;
  const std::function<void()> FTask;
  bool FDone = false;
};

// Both paths are relative to the TempRoot. The first marks that the console switch is held locked,
// and the second holds the kept lock status.
constexpr const char* kSwitchMarker = "var/lib/Kestrum Inc/Kestrum Guard/console-switch.locked";
constexpr const char* kKeptStatus = "var/lib/Kestrum Inc/Kestrum Guard/lock-status";

// Returns the same list as the switches lambda above, for tests that have no such lambda.
std::vector<bool> SwitchRequests(const TempRoot& root) {
  std::vector<bool> locked;
  for (const auto& action : testing::SimActions(root, "console_switch")) locked.push_back(action.value("locked", false));
  return locked;
}

// A session's logon is handled while a lock is decided: its look at the
// console switch comes after the locker decided and before it stored the
// status. The switch must still end as the lock says.
TEST_F(MainServiceTest, ASessionEventWhileALockIsStoredLeavesTheSwitchAsTheLockSays) {
  Station("regular", R"([{"id": 2, "domain": "LAB", "user": "alice", "state": "active"}])");
  auto& service = Service();  // the connector has heard of no user yet: nothing is pushed
  service.Seams().SendToServer = [](const std::string&) { return std::pair<std::string, std::string>{"rrOk", ""}; };
  service.Start();
  ASSERT_TRUE(SwitchRequests(root).empty());
  {
    // The logon of session 2 runs inside SetLocked, in whichever thread logs "Can not lock
    // workstation". The block ends the handler before Stop, so no later line can trigger it.
    TOnLogLine race("Can not lock workstation", [&] { service.SessionChanged(5, 2); });
    service.Locker().SetLocked(lsLocked);
  }
  EXPECT_EQ(SwitchRequests(root), std::vector<bool>{true});
  EXPECT_TRUE(root.Exists(kSwitchMarker));
  service.Stop();
}

// Killed while locked and started again: the lock status it kept holds from the
// start, before any StationDesk asks, and the switch the killed run left locked
// is taken over, never released in between.
TEST_F(MainServiceTest, AServiceStartedAgainHoldsTheLockItKeptWithoutAnOpenMoment) {
  Station("regular", R"([{"id": 2, "domain": "LAB", "user": "alice", "state": "active"}])");
  // These files stand as a killed run left them: the switch is held locked and the station is kept
  // as locked.
  root.WriteFile(kSwitchMarker, "locked\n");
  root.WriteFile(kKeptStatus, "station locked\n");
  auto& service = TMainService::Instance();
  service.Seams().StartCommandServer = [] {};
  service.Seams().LocalLinkListens = [] { return false; };
  service.Seams().SendToServer = [](const std::string&) { return std::pair<std::string, std::string>{"rrOk", ""}; };
  service.Start();
  // Right after Start, before any StationDesk has asked, the status is already locked, and exactly
  // one locked request exists, with no false before it.
  EXPECT_EQ(service.Locker().LockedStatus(), lsLocked);
  EXPECT_EQ(SwitchRequests(root), std::vector<bool>{true});
  EXPECT_TRUE(root.Exists(kSwitchMarker));

  service.Locker().SetLocked(lsUnlocked);
  // Unlocking rewrites the kept status file and releases the switch once.
  EXPECT_EQ(root.ReadFile(kKeptStatus), "station unlocked\n");
  EXPECT_EQ(SwitchRequests(root), (std::vector<bool>{true, false}));
  service.Stop();
}

// On a multi-session station each session's locker gets back what was kept for
// it when the same user is in the same session; a session that is new (after a
// reboot, or another user under the id) starts as before.
TEST_F(MainServiceTest, EachSessionGetsBackOnlyItsOwnKeptLock) {
  Station("terminal_server", R"([
    {"id": 2, "domain": "LAB", "user": "alice", "state": "active"},
    {"id": 3, "domain": "LAB", "user": "teacher", "client_host": "PC-12", "state": "active"},
    {"id": 5, "domain": "LAB", "user": "bob", "client_host": "PC-14", "state": "active"}])");
  // Session 3 matches its user and gets its lock back. Session 5 was kept for carol but bob is
  // there now, and session 9 no longer exists, so both of those lines are dropped.
  root.WriteFile(kKeptStatus,
                 "station halflocked\nsession 3 locked LAB\\teacher\nsession 5 locked LAB\\carol\n"
                 "session 9 locked LAB\\dave\n");
  auto& service = Service();
  service.Seams().SendToServer = [](const std::string&) { return std::pair<std::string, std::string>{"rrOk", ""}; };
  service.Start();
  EXPECT_EQ(service.Locker().LockedStatus(), lsHalflocked);
  const auto status = [&](std::uint32_t ASession) {
    return service.UserSessions()->GetUserSessionBySessionId(ASession)->Locker().LockedStatus();
  };
  EXPECT_EQ(status(2), lsUnlocked);
  EXPECT_EQ(status(3), lsLocked);
  EXPECT_EQ(status(5), lsUnlocked);
  // After start, the file keeps only the station line and the entry that still matches.
  EXPECT_EQ(root.ReadFile(kKeptStatus), "station halflocked\nsession 3 locked LAB\\teacher\n");
  service.Stop();
}

// The only session is disconnected, so Start finds no active session and makes no seam call.
TEST_F(MainServiceTest, StartWithoutActiveSessionRunsNoLogon) {
  Station("regular", R"([{"id": 2, "domain": "LAB", "user": "alice", "state": "disconnected"}])");
  Service().Start();
  EXPECT_TRUE(recorder.Calls.empty());
}

// Start clears both values, which reads as an empty string, and writes
// DisableAutomaticRestartSignOn as DWORD 1 under the policy key.
TEST_F(MainServiceTest, FirstRunClearsTheStartupValuesAndArsoIsWritten) {
  Station("regular", "[]");
  TUtils::WriteRegistryKey("FirstRun", "1");
  TUtils::WriteRegistryKey("NoLockAtStartup", "1");
  Service().Start();
  EXPECT_EQ(TUtils::ReadRegistryKey("FirstRun"), "");
  EXPECT_EQ(TUtils::ReadRegistryKey("NoLockAtStartup"), "");
  const auto arso = platform::Current().KeyStore().Read(TMainService::kPolicyKey, "DisableAutomaticRestartSignOn");
  ASSERT_TRUE(arso.has_value());
  EXPECT_EQ(arso->DWord, 1u);
}

// At start a server address without TLS is named once in the journal (and the
// station log); an https address, or none, says nothing.
TEST(MainServiceStartTest, APlainHttpServerAddressIsWarnedAboutOnce) {
  struct Case {
    const char* address;
    int warnings;
  };
  const Case cases[] = {
      {"http://127.0.0.1:1/kestrum", 1},
      {"127.0.0.1:1", 1},  // a bare host is completed to http
      {"https://127.0.0.1:1/kestrum", 0},
      {"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    // Each case gets its own root and platform, so the key store and eventlog.jsonl start empty.
    TempRoot root;
    ScopedPlatform platform{root};
    root.WriteFile("sim/station.json", R"({"computer_name": "LAB-07"})");
    root.WriteFile("sim/sessions.json", "[]");
    if (*c.address) TUtils::WriteRegistryKey("ServerURL", c.address);
    {
      auto& service = TMainService::Instance();
      Recorder recorder;
      recorder.Attach(service.Seams());
      service.Seams().SendToServer = [](const std::string&) { return std::pair<std::string, std::string>{"rrOk", ""}; };
      service.Start();
      service.Stop();
      // Released inside the block, before the recorder whose this the seams captured goes out of
      // scope.
      TMainService::ReleaseInstance();
    }
    std::istringstream events(root.ReadFile("sim/eventlog.jsonl"));
    int warnings = 0;
    for (std::string line; std::getline(events, line);) {
      // Counts journal lines carrying the warning text. A count of 2 would mean it was warned
      // twice.
      if (line.find("is plain http: anyone who records one registration") != std::string::npos) ++warnings;
    }
    EXPECT_EQ(warnings, c.warnings);
  }
}

TEST_F(MainServiceTest, StationFactsAtCreation) {
  Station("citrix", "[]");
  // Overwrites the file Station wrote, dropping computer_name and admins and adding the os version
  // read at creation.
  root.WriteFile("sim/station.json", R"({"station_type": "citrix", "os": "6.1.9"})");
  auto& service = Service();
  EXPECT_TRUE(service.SupportMultipleSessions());
  EXPECT_EQ(service.VDIType(), "citrix");
  EXPECT_EQ(service.OSVersion(), "6.1.9");
  EXPECT_NE(service.UserSessions(), nullptr);
}

}  // namespace
}  // namespace kestrum
