/*
 * Tests the server check of a logged-on user and the login handler that runs it. It covers how
 * bypass lists and check_user answers are parsed, how a TCheckUserThread retries, passes, refuses
 * or stops, and how TLoginHandler logs users on and off over a TLocker, a journal and an optional
 * custom login processor. It also covers how the Novell name is found. TCheckProbe is the shared
 * recorder: callbacks from check threads append outcome texts under its mutex and notify its
 * condition variable, so tests can wait for asynchronous results. LoginHandlerTest wires every
 * handler callback to that probe and to a replaceable Server function; Make must run before
 * Handler is used, and MakeNovell rebuilds it.
 */
#include "service/control/login_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "common/settings.h"
#include "service/control/custom_login_processor.h"
#include "service/control/locker.h"
#include "service/control/novell_name.h"
#include "service/serverlink/logon_event.h"
#include "service/serverlink/user_cache.h"
#include "tests/support/child_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_root.h"

namespace kestrum {
namespace {

using namespace std::chrono_literals;
using testing::ScopedPlatform;
using testing::TempRoot;
using testing::TLogCapture;

// The list is split on spaces, tabs and newlines, and each name must match whole, ignoring case:
// "stud" is no match, and an empty user or an empty list never matches.
TEST(CheckUser, BypassAccountsAreSeparatedByAnyBlankAndComparedWithoutCase) {
  const struct {
    const char* List;
    const char* User;
    bool Bypassed;
  } cases[] = {
      {"guest  Student", "STUDENT", true}, {"guest  Student", "Guest", true}, {"guest\tStudent\n", "student", true},
      {"guest  Student", "stud", false},   {"guest  Student", "", false},     {"", "guest", false},
      {"guest", "guest2", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsBypassAccount(c.List, c.User), c.Bypassed) << c.List << " / " << c.User;
}

// Left-out elements keep their initial values: can-login true, empty message, limit -1, alert -1,
// timer shown. 99999999999 is above 2147483647, so it is not taken as a limit; malformed or empty
// XML throws std::runtime_error.
TEST(CheckUser, AnswersKeepTheInitialValueOfWhatTheyLeaveOut) {
  const struct {
    const char* Answer;
    bool CanLogin;
    const char* Message;
    int Limit;
    int Alert;
    bool Hide;
  } cases[] = {
      {"<response/>", true, "", -1, -1, false},
      {"<r><can_login>false</can_login><error_message>Not today</error_message></r>", false, "Not today", -1, -1,
       false},
      {"<r><session_limit>45</session_limit><alert_interval>5</alert_interval><hide_timer>true</hide_timer></r>", true,
       "", 45, 5, true},
      // Unreadable values keep the initial ones; a limit beyond 32 bits is not a limit.
      {"<r><can_login>maybe</can_login><session_limit>99999999999</session_limit><alert_interval>x</alert_interval></r>",
       true, "", -1, -1, false},
  };
  for (const auto& c : cases) {
    const TCheckUserResult result = TCheckUserResult::Parse(c.Answer);
    EXPECT_EQ(result.FCanLogin, c.CanLogin) << c.Answer;
    EXPECT_EQ(result.FAlertMessage, c.Message) << c.Answer;
    EXPECT_EQ(result.FSessionLimit, c.Limit) << c.Answer;
    EXPECT_EQ(result.FAlertInterval, c.Alert) << c.Answer;
    EXPECT_EQ(result.FHideTimer, c.Hide) << c.Answer;
  }
  EXPECT_THROW(TCheckUserResult::Parse("<r><unclosed></r>"), std::runtime_error);
  EXPECT_THROW(TCheckUserResult::Parse(""), std::runtime_error);
  // The expected text lists can-login, message and limit, each line ended by "\n\r".
  EXPECT_EQ(TCheckUserResult::Parse("<r><error_message>Bye</error_message><session_limit>3</session_limit></r>")
                .ToString(),
            "Can login: True\n\rAlert message: Bye\n\rSession limit: 3\n\r");
}

// What a check did, as its context saw it.
struct TCheckProbe {
  // One mutex guards Outcomes, Pauses and Requests; Changed is notified on every outcome.
  std::mutex Lock;
  std::condition_variable Changed;
  std::vector<std::string> Outcomes;
  std::vector<std::chrono::milliseconds> Pauses;
  int Requests = 0;

  void Note(std::string AWhat) {
    std::lock_guard lock(Lock);
    Outcomes.push_back(std::move(AWhat));
    Changed.notify_all();
  }
  // Send numbers the requests from 1 and hands the number to AAnswer, so a script can answer by
  // attempt. Wait only records the pause, so retries run at once. "guest" is the bypass account.
  TCheckUserContext Context(std::function<TRequestAnswer(int)> AAnswer) {
    TCheckUserContext context;
    context.BypassAccounts = "guest";
    context.Send = [this, AAnswer](const std::string&) {
      int request = 0;
      {
        std::lock_guard lock(Lock);
        request = ++Requests;
      }
      // AAnswer runs outside the probe's lock, so an answer that blocks, as in the stop test, does
      // not hold the mutex.
      return AAnswer(request);
    };
    context.Wait = [this](std::chrono::milliseconds ADelay) {
      std::lock_guard lock(Lock);
      Pauses.push_back(ADelay);
    };
    context.Pass = [this] { Note("pass"); };
    context.Allowed = [this](const TCheckUserResult& AResult) {
      Note("allowed limit=" + std::to_string(AResult.FSessionLimit) + " message=" + AResult.FAlertMessage);
    };
    context.Refused = [this](const std::string& AMessage) { Note("refused " + AMessage); };
    return context;
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(Lock);
    return Outcomes;
  }
};

// Requests 1 to 13 fail, odd ones with rrError and even ones as station banned; 14 returns
// unreadable XML, and 15 succeeds. That is 14 failed attempts: 11 pauses of 1000 ms, then 3 of
// 5000 ms, and finally pass and allowed with limit 30.
TEST(CheckUser, FailedRequestsAreRetriedOnceASecondElevenTimesThenEveryFiveSeconds) {
  TCheckProbe probe;
  const auto check = TCheckUserThread::Create("alice", "", false, "LAB", probe.Context([](int request) {
    // A banned station, a transport error, a bad answer: all tried again.
    if (request < 14) return TRequestAnswer{"", request % 2 == 0 ? rrStationBanned : rrError};
    if (request == 14) return TRequestAnswer{"not xml <", rrOk};
    return TRequestAnswer{"<r><session_limit>30</session_limit></r>", rrOk};
  }));
  check->Start();
  ASSERT_TRUE(check->WaitFinished(10s));
  std::vector<std::chrono::milliseconds> expected(11, 1000ms);
  expected.insert(expected.end(), 3, 5000ms);
  EXPECT_EQ(probe.Pauses, expected);
  EXPECT_EQ(probe.Seen(), (std::vector<std::string>{"pass", "allowed limit=30 message="}));
}

// A refusal calls only Refused, with the server's message. "GUEST" matches "guest" ignoring case,
// so it is passed without a single request.
TEST(CheckUser, ARefusalLogsOffWithTheServersMessageAndABypassAccountIsNeverAsked) {
  TCheckProbe refused;
  const auto check = TCheckUserThread::Create("alice", "", false, "LAB", refused.Context([](int) {
    return TRequestAnswer{"<r><can_login>false</can_login><error_message>Banned</error_message></r>", rrOk};
  }));
  check->Start();
  ASSERT_TRUE(check->WaitFinished(10s));
  EXPECT_EQ(refused.Seen(), std::vector<std::string>{"refused Banned"});

  TCheckProbe bypass;
  const auto guest = TCheckUserThread::Create("GUEST", "", false, "LAB", bypass.Context([](int) {
    return TRequestAnswer{"<r><can_login>false</can_login></r>", rrOk};
  }));
  guest->Start();
  ASSERT_TRUE(guest->WaitFinished(10s));
  EXPECT_EQ(bypass.Seen(), std::vector<std::string>{"pass"});
  EXPECT_EQ(bypass.Requests, 0);
  // Once, synchronously: the refusal text, nothing passed.
  TCheckProbe once;
  auto sync = TCheckUserThread::Create("alice", "", false, "", once.Context([](int request) {
    if (request == 1) return TRequestAnswer{"", rrError};
    return TRequestAnswer{"<r><can_login>false</can_login><error_message>No</error_message></r>", rrOk};
  }));
  // SynchronousCheck makes no retry: a transport error returns kCanNotConnect, a refusal returns
  // its text and calls Refused, and a bypass account returns empty without calling Send, whose
  // answer here is null.
  EXPECT_EQ(sync->SynchronousCheck(), TCheckUserThread::kCanNotConnect);
  EXPECT_EQ(sync->SynchronousCheck(), "No");
  EXPECT_EQ(once.Seen(), std::vector<std::string>{"refused No"});
  EXPECT_TRUE(TCheckUserThread::Create("guest", "", false, "", once.Context(nullptr))->SynchronousCheck().empty());
}

// The gate keeps Send blocked until Terminate has been called. After its release, the refusal
// answer arrives at a stopped check and must cause no outcome.
TEST(CheckUser, ACheckToldToStopDuringItsRequestActsOnNothing) {
  TCheckProbe probe;
  std::mutex gate;
  std::condition_variable opened;
  bool sent = false;
  bool release = false;
  auto context = probe.Context([&](int) {
    std::unique_lock lock(gate);
    sent = true;
    opened.notify_all();
    opened.wait(lock, [&] { return release; });
    return TRequestAnswer{"<r><can_login>false</can_login><error_message>Bye</error_message></r>", rrOk};
  });
  const auto check = TCheckUserThread::Create("alice", "", false, "", std::move(context));
  check->Start();
  {
    std::unique_lock lock(gate);
    ASSERT_TRUE(opened.wait_for(lock, 10s, [&] { return sent; }));
  }
  check->Terminate();
  {
    std::lock_guard lock(gate);
    release = true;
  }
  opened.notify_all();
  ASSERT_TRUE(check->WaitFinished(10s));
  EXPECT_TRUE(probe.Seen().empty());
}

// The login handler over a single-session station or two sessions of a
// multi-session one, with a scripted server.
class LoginHandlerTest : public ::testing::Test {
 protected:
  // Platform is built on the temporary Root declared before it, so the key store and event log in
  // these tests write under that directory.
  LoginHandlerTest() : Platform(Root), Cache(false, {}), Journal(Cache, {false, "LAB-07", "", {}, 100, 0}) {}

  // ACustom adds a custom login processor tied to the journal and the Wakes counter.
  // AAdminAutoUnlock is what LocalAdminAutoUnlockScreen reports. Each handler callback writes a
  // "kind session ..." text to Probe.
  void Make(bool ACustom = false, bool AAdminAutoUnlock = false) {
    if (ACustom) {
      Custom = std::make_unique<TCustomLoginProcessor>(TCustomLoginContext{&Journal, "LAB-07", [this] { ++Wakes; }});
    }
    TLoginHandlerContext context;
    context.Settings = &Settings;
    context.ConsoleLocker = &Console;
    context.Journal = &Journal;
    context.CustomAuthentification = ACustom;
    context.CustomLogin = Custom.get();
    // SessionLimit is atomic because check threads read it while the test flips it.
    context.EnableSessionLimit = [this] { return SessionLimit.load(); };
    context.ReloadEnableSessionLimit = [this] { SessionLimit = Settings.EnableSessionLimit(); };
    context.Wake = [this] { ++Wakes; };
    context.CurrentUserName = [this] { return Journal.GetUserName(); };
    context.SendSLUserChecked = [this](const std::string&, std::uint32_t ASession) {
      Probe.Note("sl_user_checked " + std::to_string(ASession));
    };
    context.MessageLogout = [this](const std::string& AMessage, std::uint32_t ASession, const std::string&) {
      Probe.Note("message logout " + std::to_string(ASession) + " " + AMessage);
      return true;
    };
    context.ShowMessage = [this](const std::string& AMessage, std::uint32_t ASession, const std::string&) {
      Probe.Note("message " + std::to_string(ASession) + " " + AMessage);
    };
    context.StartSessionLimit = [this](std::uint32_t ASession, const std::string&, int ALimit, int AnAlert, bool) {
      Probe.Note("limit " + std::to_string(ASession) + " " + std::to_string(ALimit) + "/" + std::to_string(AnAlert));
    };
    context.StopSessionLimit = [this](std::uint32_t ASession, const std::string&) {
      Probe.Note("limit stopped " + std::to_string(ASession));
    };
    // Each check gets its own sender. It records the request text under the probe's lock and then
    // asks whatever Server holds at that moment.
    context.CheckUserSender = [this] {
      return [this](const std::string& ARequest) {
        {
          std::lock_guard lock(Probe.Lock);
          Requests.push_back(ARequest);
        }
        return Server(ARequest);
      };
    };
    context.LocalAdminAutoUnlockScreen = [AAdminAutoUnlock] { return AAdminAutoUnlock; };
    // Any requested delay becomes a 1 ms sleep, so retries in these tests finish quickly.
    context.Wait = [](std::chrono::milliseconds) { std::this_thread::sleep_for(1ms); };
    // The Novell agent is on exactly when a name function has been set.
    context.NovellAgent = static_cast<bool>(FNovell);
    context.NovellUserName = FNovell;
    Handler = std::make_unique<TLoginHandler>(std::move(context));
  }

  void MakeNovell(std::function<std::string(std::stop_token)> AName) {
    // The old handler is destroyed before the name function changes and a new handler is built
    // with it.
    Handler.reset();
    FNovell = std::move(AName);
    Make();
  }

  // Waits until the outcomes seen include AWhat.
  bool Saw(const std::string& AWhat) {
    // Waits up to 10 s for the text, because outcomes arrive from check threads.
    std::unique_lock lock(Probe.Lock);
    return Probe.Changed.wait_for(lock, 10s, [&] {
      return std::find(Probe.Outcomes.begin(), Probe.Outcomes.end(), AWhat) != Probe.Outcomes.end();
    });
  }

  TempRoot Root;
  ScopedPlatform Platform;
  TSettings Settings;
  TLocker Console;
  TUserCache Cache;
  TGuardEventsInfo Journal;
  std::atomic<bool> SessionLimit{true};
  std::atomic<int> Wakes{0};
  TCheckProbe Probe;
  std::vector<std::string> Requests;
  std::function<TRequestAnswer(const std::string&)> Server = [](const std::string&) {
    return TRequestAnswer{"<r/>", rrOk};
  };
  std::unique_ptr<TCustomLoginProcessor> Custom;
  std::function<std::string(std::stop_token)> FNovell;
  std::unique_ptr<TLoginHandler> Handler;
};

TEST_F(LoginHandlerTest, WithoutSessionLimitsOrForAnExemptAdministratorTheUserIsTakenAtOnce) {
  // Without session limits the user is taken at once: the name is stored, Wake runs once, and no
  // check runs, so SLUserChecked stays false. Logoff clears the name.
  Make();
  SessionLimit = false;
  Handler->LoginUser("LAB\\alice", false, "", 3);
  EXPECT_EQ(Journal.GetUserName(), "LAB\\alice");
  EXPECT_EQ(Wakes, 1);
  EXPECT_FALSE(Console.SLUserChecked());  // no check, nothing to tell the screen
  Handler->LogoutUser("LAB\\alice", 3);
  EXPECT_EQ(Journal.GetUserName(), "");

  SessionLimit = true;
  // With limits only for non-administrators, an administrator is taken without a server request,
  // but SLUserChecked is set and reported for session 4.
  Settings.SetSessionLimitOnly4Nonadmins(true);
  Handler->LoginUser("LAB\\root", true, "", 4);
  EXPECT_EQ(Journal.GetUserName(), "LAB\\root");
  EXPECT_TRUE(Console.SLUserChecked());
  EXPECT_TRUE(Saw("sl_user_checked 4"));
  EXPECT_TRUE(Requests.empty());
}

// An allowed user gets, in order, the checked notice, the limit 2 with alert 1, and the server's
// message. "LAB\\alice" is sent as username alice and domain LAB, with an empty hostname.
TEST_F(LoginHandlerTest, AnAllowedUserIsPassedWithTheServersLimitAndMessage) {
  Server = [](const std::string&) {
    return TRequestAnswer{"<r><session_limit>2</session_limit><alert_interval>1</alert_interval>"
                          "<error_message>Welcome back</error_message></r>",
                          rrOk};
  };
  Make();
  Handler->LoginUser("LAB\\alice", false, "", 3);
  ASSERT_TRUE(Saw("message 3 Welcome back"));
  EXPECT_EQ(Probe.Seen(),
            (std::vector<std::string>{"sl_user_checked 3", "limit 3 2/1", "message 3 Welcome back"}));
  EXPECT_TRUE(Console.SLUserChecked());
  EXPECT_EQ(Journal.GetUserName(), "LAB\\alice");
  ASSERT_EQ(Requests.size(), 1u);
  EXPECT_EQ(Requests[0],
            "<request><command><name>check_user</name><username>alice</username><domain>LAB</domain>"
            "<isadmin>false</isadmin><hostname></hostname></command></request>");
}

TEST_F(LoginHandlerTest, ARefusedUserIsLoggedOffWithTheMessageAndAnEndedSessionsCheckNeverActs) {
  Server = [](const std::string&) {
    return TRequestAnswer{"<r><can_login>false</can_login><error_message>Not booked</error_message></r>", rrOk};
  };
  Make();
  // A refusal logs the session off with the server's text, leaves SLUserChecked false and clears
  // the stored name.
  Handler->LoginUser("LAB\\alice", false, "", 3);
  ASSERT_TRUE(Saw("message logout 3 Not booked"));
  EXPECT_FALSE(Console.SLUserChecked());
  EXPECT_EQ(Journal.GetUserName(), "");

  // The server is down while bob logs on; he logs off before it answers.
  std::atomic<bool> up{false};
  Server = [&](const std::string&) {
    if (!up) return TRequestAnswer{"", rrError};
    return TRequestAnswer{"<r><can_login>false</can_login><error_message>Late</error_message></r>", rrOk};
  };
  // bob's check keeps retrying while the server is down. His logoff terminates it, empties the
  // slot and stops the limit. The refusal that comes once the server is up is never acted on.
  Handler->LoginUser("LAB\\bob", false, "", 5);
  const auto check = std::dynamic_pointer_cast<TCheckUserThread>(Console.CheckUserThread());
  ASSERT_TRUE(check);
  Handler->LogoutUser("LAB\\bob", 5);
  EXPECT_TRUE(check->Terminated());
  EXPECT_FALSE(Console.CheckUserThread());
  up = true;
  ASSERT_TRUE(check->WaitFinished(10s));
  EXPECT_TRUE(Saw("limit stopped 5"));
  const auto seen = Probe.Seen();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "message logout 5 Late"), 0);
}

TEST_F(LoginHandlerTest, ANewLogonsCheckReplacesTheRunningOne) {
  // Every request fails, so the first check is still retrying when the second logon replaces and
  // terminates it; Stop then terminates the current one.
  Server = [](const std::string&) { return TRequestAnswer{"", rrError}; };
  Make();
  Handler->LoginUser("LAB\\alice", false, "", 3);
  const auto first = Console.CheckUserThread();
  Handler->LoginUser("LAB\\alice", false, "", 3);
  EXPECT_NE(Console.CheckUserThread(), first);
  EXPECT_TRUE(std::dynamic_pointer_cast<TCheckUserThread>(first)->Terminated());
  Handler->Stop();
  EXPECT_TRUE(std::dynamic_pointer_cast<TCheckUserThread>(Console.CheckUserThread())->Terminated());
}

// With the Novell agent the Novell name stands for the logon's: reported at
// once without session limits, else checked with the lab server.
TEST_F(LoginHandlerTest, TheNovellNameIsReportedOrCheckedInPlaceOfTheLogons) {
  // Without limits the Novell name is stored. The journal is updated asynchronously, hence the
  // wait.
  MakeNovell([](std::stop_token) { return std::string("nw-bob"); });
  SessionLimit = false;
  Handler->LoginUser("LAB\\bob", false, "", 3);
  ASSERT_TRUE(testing::WaitUntil([&] { return Journal.GetUserName() == "nw-bob"; }, 10s));

  SessionLimit = true;
  // With limits the Novell name is checked in place of the logon's, with an empty domain.
  Handler->LoginUser("LAB\\bob", false, "", 3);
  ASSERT_TRUE(Saw("sl_user_checked 3"));
  ASSERT_EQ(Requests.size(), 1u);
  EXPECT_NE(Requests[0].find("<username>nw-bob</username><domain></domain>"), std::string::npos) << Requests[0];

  // A logoff's stop ends an agent that still runs.
  std::atomic<bool> ended{false};
  // This agent runs until its stop token fires. Stop after 900 ms ends it, its late answer "late"
  // is never stored, and the journal keeps nw-bob.
  MakeNovell([&](std::stop_token AStop) {
    while (!AStop.stop_requested()) std::this_thread::sleep_for(1ms);
    ended = true;
    return std::string("late");
  });
  Handler->LoginUser("LAB\\bob", false, "", 4);
  std::this_thread::sleep_for(900ms);
  Handler->Stop();
  EXPECT_TRUE(ended);
  EXPECT_EQ(Journal.GetUserName(), "nw-bob");
}

// The agent runs in console session 4 with no arguments and kNovellAgentTimeout. The first case's
// "nw-alice\r\n" gives "nw-alice" with the line end dropped. The second case, with 1 and an error
// text, uses NWUSERNAME. A run with false and no variable, or blank output with an empty variable,
// gives "Unknown".
TEST(NovellName, TheAgentsAnswerElseTheSessionsVariableElseUnknown) {
  const struct {
    platform::TCapturedRun Run;
    std::optional<std::string> Variable;
    const char* Name;
  } cases[] = {
      {{true, 0, "nw-alice\r\n", ""}, "ignored", "nw-alice"},
      {{true, 1, "nw-alice", "no tree"}, "nw-var", "nw-var"},
      {{false, -1, "", ""}, std::nullopt, "Unknown"},
      {{true, 0, "\r\n", ""}, "", "Unknown"},
  };
  for (const auto& c : cases) {
    TNovellContext context;
    context.AgentPath = "/opt/kestrum/waic";
    context.ConsoleSession = [] { return std::optional<std::uint32_t>(4); };
    context.Run = [&](const platform::TLaunchRequest& ARequest, std::chrono::milliseconds ATimeout, std::stop_token) {
      EXPECT_EQ(ARequest.Program, "/opt/kestrum/waic");
      EXPECT_EQ(ARequest.SessionId, 4u);
      EXPECT_TRUE(ARequest.Arguments.empty());
      EXPECT_EQ(ATimeout, kNovellAgentTimeout);
      return c.Run;
    };
    context.SessionVariable = [&](std::uint32_t ASession, const std::string& AName) {
      EXPECT_EQ(ASession, 4u);
      EXPECT_EQ(AName, "NWUSERNAME");
      return c.Variable;
    };
    EXPECT_EQ(FindNovellUserName(context, {}), c.Name);
  }
}

// An empty name on logoff without custom logon only logs: no flag, callback or outcome changes.
TEST_F(LoginHandlerTest, AnEmptyLogoffWithoutCustomLogonOnlyLogs) {
  Make();
  TLogCapture log;
  Console.SetSLUserChecked(true);
  Handler->LogoutUser("", 3);
  EXPECT_TRUE(log.Has("Doubled logout? Doing nothing"));
  EXPECT_TRUE(Console.SLUserChecked());
  EXPECT_TRUE(Probe.Seen().empty());
}

TEST_F(LoginHandlerTest, CustomLogonTakesOnlyAnAdministratorAndItsLogoutRemovesTheStoredName) {
  // Custom logon takes only an administrator. The name becomes the station name plus the bare
  // user, and the key store holds just "admin". Logout clears the name, the flag and the key, and
  // writes both events to the event log.
  Make(true, true);
  Console.SetCustomUserLogginned(false);
  Handler->LoginUser("LAB\\student", false, "", 3);
  EXPECT_FALSE(Console.GetCustomUserLogginned());
  EXPECT_EQ(Custom->currentUser(), "");

  Handler->LoginUser("LAB\\admin", true, "", 3);
  EXPECT_TRUE(Console.GetCustomUserLogginned());
  EXPECT_EQ(Custom->currentUser(), "LAB-07\\admin");
  EXPECT_EQ(Journal.GetUserName(), "LAB-07\\admin");
  auto& store = platform::Current().KeyStore();
  const auto stored = store.Read(TCustomLoginProcessor::kUsernameKey, TCustomLoginProcessor::kUsernameValue);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Text, "admin");

  Handler->LogoutUser("LAB\\admin", 3);
  EXPECT_FALSE(Console.GetCustomUserLogginned());
  EXPECT_EQ(Custom->currentUser(), "");
  EXPECT_EQ(Journal.GetUserName(), "");
  EXPECT_FALSE(store.Read(TCustomLoginProcessor::kUsernameKey, TCustomLoginProcessor::kUsernameValue));
  const std::string events = Root.ReadFile("sim/eventlog.jsonl");
  EXPECT_NE(events.find("Kestrum user was successfully logged on."), std::string::npos) << events;
  EXPECT_NE(events.find("Kestrum user was successfully logged out."), std::string::npos) << events;
}

}  // namespace
}  // namespace kestrum
