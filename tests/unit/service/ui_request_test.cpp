// The UI modules' requests as the service handles them: each decrypted with the
// key of the session its credentials name, the state report, the unlocks that
// check the instructor password, and the login steps.
#include "service/localserver/ui_request.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "common/more_data_key.h"
#include "common/desk_requests.h"
#include "common/local_link.h"
#include "common/settings.h"
#include "common/utils.h"
#include "common/xml_input.h"
#include "service/control/locker.h"
#include "service/localserver/ui_module_connector.h"
#include "service/sessions/user_session.h"
#include "tests/support/log_capture.h"
#include "tests/support/nested_xml.h"
#include "tests/support/recording_http_server.h"
#include "tests/support/sim_actions.h"
#include "tests/support/temp_root.h"

namespace kestrum {
namespace {

using testing::NestedElements;
using testing::ScopedPlatform;
using testing::TCannedResponse;
using testing::TempRoot;
using testing::TLogCapture;
using testing::TRecordedRequest;
using testing::TRecordingHttpServer;
using testing::UnclosedElements;
using namespace std::chrono_literals;

// The instructor password the tests type; the key store only ever holds its digest, under the
// "telephone" value that both unlocks compare against.
constexpr const char* kPassword = "instructor-secret";

// Computes the MD5 of the password and Base64-encodes it, the form written into "telephone"; an
// unlock with kPassword succeeds once "telephone" holds Digest(kPassword).
std::string Digest(const std::string& APassword) {
  return TBase64::EncodeBase64(TCrypto::CalculateMD5(std::string_view(APassword)));
}

// Each test builds its own settings, console locker, connector and handler over a fresh temporary
// root. Make must run before Key or Ask, since both go through the connector and the handler it
// creates.
class UIRequestTest : public ::testing::Test {
 protected:
  // Session 2 is a plain local session and session 3 a remote one from host PC-31; that host comes
  // back as the hostname in the multi-session test. The machine name appears as "hostname" in
  // status answers, and the password hash is set so tests can check it never leaves the service.
  void SetUp() override {
    root.WriteFile("sim/sessions.json", R"([
      {"id": 2, "domain": "LAB", "user": "alice", "state": "active"},
      {"id": 3, "domain": "LAB", "user": "bob", "client_host": "PC-31", "state": "active"}])");
    settings.SetMachineName("LAB-07");
    settings.SetPasswordHash("c3RaaEsxhu5fMOCnPHX=");
  }
  // Stopping the handler cancels any unlock or action still waiting for its reply delay, as the
  // hour-long delay test shows, so no pending task runs after the test.
  void TearDown() override {
    if (handler) handler->Stop();
  }

  // A single-session station unless asked; the UI modules are started (the sim
  // records them) so that their sessions have keys.
  void Make(bool AMultiSession = false, TUIRequestContext AContext = {},
            const std::function<void(TUIModuleConnectorContext&)>& AConnector = {}) {
    // Only a multi-session station gets a session list; otherwise sessions stays null and the
    // connector is handed a null list.
    if (AMultiSession) sessions = std::make_unique<TUserSessionsList>(stTerminalServer);
    TUIModuleConnectorContext context;
    context.Sessions = sessions.get();
    context.SupportMultipleSessions = AMultiSession;
    context.ProgramPath = root / "opt/kestrum/stationdesk";
    // A fixed listener port, and a 1 ms port wait that keeps the connector's waits short in every
    // test.
    context.ListenerPort = [] { return 8087; };
    context.PortWait = std::chrono::milliseconds(1);
    // The hook runs after the defaults are set, so a test can replace any connector field, such as
    // the LockedStatus and Tampered callbacks of the lost-lock test.
    if (AConnector) AConnector(context);
    connector = std::make_unique<TUIModuleConnector>(std::move(context));
    // The handler holds plain pointers to fixture members. The members are destroyed in reverse
    // order of declaration, so the handler goes before the connector, locker and settings it
    // points at.
    AContext.Connector = connector.get();
    AContext.Settings = &settings;
    AContext.ConsoleLocker = &console;
    // Only a delay of exactly 250 ms is cut to 1 ms, so tests don't wait on replies. A test that
    // sets its own delay, like the hour in AdminUnlockIsAnsweredBeforeTheLockerChanges, keeps it.
    if (AContext.ReplyDelay == std::chrono::milliseconds(250)) AContext.ReplyDelay = std::chrono::milliseconds(1);
    handler = std::make_unique<TUIRequestHandler>(std::move(AContext));
  }

  // Asks the connector for the link key of the session's UI module. A session without one is a
  // test failure, and a 16-byte placeholder is returned so the caller can go on.
  TBytes Key(std::uint32_t ASessionId) {
    auto key = connector->SessionKey(ASessionId);
    EXPECT_TRUE(key.has_value()) << ASessionId;
    return key.value_or(TBytes(16, 0));
  }

  // One request of the session's UI module; the decrypted answer.
  std::string Ask(std::uint32_t ASessionId, const std::string& AText) {
    // Encrypts with the session's key and hands the body to the handler as if it came from that
    // session's UI module. The answer is then decrypted with the same key.
    const TBytes answer = handler->DoHandleUIModuleRequest(ASessionId, locallink::EncryptBody(Key(ASessionId), AText));
    return locallink::DecryptBody(Key(ASessionId), answer);
  }

  // The clock of the pauses between password attempts, for the tests that set it.
  TPasswordAttempts::TClock::time_point now{};
  TempRoot root;
  // Binds the sim platform to the temporary root, so the sim files the tests read and write
  // (sessions.json, actions.jsonl, eventlog.jsonl) live under it.
  ScopedPlatform platform{root};
  TSettings settings;
  TLocker console;
  std::unique_ptr<TUserSessionsList> sessions;
  std::unique_ptr<TUIModuleConnector> connector;
  // Declared last and so destroyed first, before the connector it points at.
  std::unique_ptr<TUIRequestHandler> handler;
};

// The returned node points into ADocument, so the caller's document must outlive it. A text that
// doesn't parse fails the test and yields an empty node.
pugi::xml_node Parse(const std::string& AText, pugi::xml_document& ADocument) {
  EXPECT_TRUE(ADocument.load_string(AText.c_str())) << AText;
  return ADocument.document_element();
}

// A status answer for the console session carries the machine name, the lock and login state, the
// settings without the password hash, and the key-store switches.
TEST_F(UIRequestTest, GetStatusReportsTheStateWithoutTheStationSecret) {
  TUtils::WriteIntegerRegistryKey("loglevel", 6);
  TUtils::WriteRegistryKey("ShowLogoffButton", "1");
  // The instructor digest sits in the key store during the status request. The switch list
  // asserted below has only two entries, which shows "telephone" is not passed on.
  TUtils::WriteRegistryKey("telephone", Digest(kPassword));
  // lsLocked comes back as lock_status "2"; the multi-session test shows lsHalflocked as "1".
  console.SetLocked(lsLocked);
  Make();
  // Logging session 2 in starts its UI module, which gives the session the link key Ask needs.
  connector->UserLogin(2, true);

  pugi::xml_document document;
  const auto answer = Parse(Ask(2, locallink::GetStatusRequest(0, 2, 77)), document);
  EXPECT_STREQ(answer.name(), "response");
  EXPECT_STREQ(answer.child_value("hostname"), "LAB-07");
  EXPECT_STREQ(answer.child_value("lock_status"), "2");
  EXPECT_STREQ(answer.child_value("login_status"), "true");
  // No CustomAuthentificationEnabled hook is given in this test, and custom_auth reads "false".
  EXPECT_STREQ(answer.child_value("custom_auth"), "false");
  ASSERT_TRUE(answer.child("settings"));
  EXPECT_STREQ(answer.child("settings").child_value("workstation_name"), "LAB-07");
  // Although SetUp set a password hash, the settings block omits it.
  EXPECT_FALSE(answer.child("settings").child("password_hash"));
  ASSERT_TRUE(answer.child("banners"));
  EXPECT_FALSE(answer.child("banners").first_child());
  const auto switches = locallink::ReadUISwitches(answer);
  std::vector<std::string> names;
  for (const auto& item : switches) names.push_back(item.Name + "=" + item.Value);
  EXPECT_EQ(names, (std::vector<std::string>{"ShowLogoffButton=1", "loglevel=6"}));
  // Port 0 stands for the first UI port.
  EXPECT_EQ(connector->UIModulePort(), locallink::kFirstUIPort);

  // A status request naming a real port moves the console UI module's port to it: 17205 replaces
  // the first UI port that port 0 chose.
  Ask(2, locallink::GetStatusRequest(17205, 2, 78));
  EXPECT_EQ(connector->UIModulePort(), 17205);
}

// A UI module whose lock cannot hold input (a Wayland session) says so with its
// status request: the event log hears of it once per session, the status is
// answered as usual.
TEST_F(UIRequestTest, ALockThatHoldsNoInputIsReportedOncePerSession) {
  // LockHoldsInput starts true for a new UI module and becomes false only once a status request
  // says otherwise.
  Make();
  connector->UserLogin(2, true);
  EXPECT_TRUE(connector->LockHoldsInput(2));
  pugi::xml_document document;
  // The fourth argument false marks the lock as holding no input; the answer is still an ordinary
  // response.
  EXPECT_STREQ(Parse(Ask(2, locallink::GetStatusRequest(17205, 2, 1, false)), document).name(), "response");
  Ask(2, locallink::GetStatusRequest(17205, 2, 2, false));
  EXPECT_FALSE(connector->LockHoldsInput(2));
  const std::string events = root.ReadFile("sim/eventlog.jsonl");
  EXPECT_NE(events.find("Session 2 is a Wayland session"), std::string::npos) << events;
  // The word appears at one offset only, so the second request with the same flag added no second
  // event.
  EXPECT_EQ(events.find("Wayland"), events.rfind("Wayland")) << events;
  // An X11 session's status request says nothing of it.
  EXPECT_EQ(locallink::GetStatusRequest(1, 2, 3).find("lock_holds_input"), std::string::npos);
  // Once the session's UI module is stopped, a new one is judged afresh.
  connector->StopUIModule(2);
  EXPECT_TRUE(connector->LockHoldsInput(2));
}

// Session 5's UI module is started by the application path. Its status request names port 17300,
// yet the console port must stay the one the console's UI module was handed.
TEST_F(UIRequestTest, AnotherSessionsUIModuleCannotTakeTheConsolesPort) {
  Make();
  connector->UserLogin(2, true);
  // The port of the socket the console's UI module was handed.
  const int consolePort = connector->UIModulePort();
  // Starting the application gives session 5 a link key, so its request is read rather than
  // dropped for lack of a key.
  connector->StartApplication(5);
  Ask(5, locallink::GetStatusRequest(17300, 5, 1));
  EXPECT_EQ(connector->UIModulePort(), consolePort);
}

// Every body below, whatever went wrong with it, gets kFalseAnswer encrypted under session 2's
// key. The "wrong key" and "plain text" cases still get an answer the right key opens.
TEST_F(UIRequestTest, EveryUnreadableRequestGetsTheFixedFalseAnswerOnce) {
  Make();
  connector->UserLogin(2, true);
  // Fetched once. Every answer is decrypted with this key, even for bodies encrypted under
  // otherKey or not encrypted at all.
  const TBytes key = Key(2);
  const TBytes otherKey(16, 0x5a);
  struct Case {
    const char* name;
    TBytes body;
  };
  // A well-formed encrypted request, kept only to cut its last byte off for the "truncated" case.
  const TBytes whole = locallink::EncryptBody(key, locallink::GetStatusRequest(17171, 2, 1));
  const Case cases[] = {
      {"not XML", locallink::EncryptBody(key, "this is no XML")},
      {"not a command", locallink::EncryptBody(key, "<response key=\"1\"/>")},
      {"get_status without port",
       locallink::EncryptBody(key, "<command name=\"get_status\"><session_id>2</session_id></command>")},
      {"port not a number",
       locallink::EncryptBody(key, "<command name=\"get_status\"><port>x</port><session_id>2</session_id></command>")},
      {"another session named", locallink::EncryptBody(key, locallink::GetStatusRequest(17171, 3, 1))},
      {"check_login without ma",
       locallink::EncryptBody(key, "<command name=\"check_login\"><username>u</username></command>")},
      {"wrong key", locallink::EncryptBody(otherKey, locallink::GetStatusRequest(17171, 2, 1))},
      {"truncated", TBytes(whole.begin(), whole.end() - 1)},
      {"empty", TBytes{}},
      {"not UTF-8", locallink::EncryptBody(key, std::string("<command name=\"get_status\">\xff\xfe</command>"))},
      {"plain text", ToBytes(locallink::GetStatusRequest(17171, 2, 1))},
      {"too large", TBytes(locallink::kMaxRequestBodySize + 16, 0x20)},
  };
  for (const auto& c : cases) {
    // The handler is called directly because the bodies are built in advance and several are not
    // encrypted with the session's key, which Ask would do.
    const TBytes answer = handler->DoHandleUIModuleRequest(2, c.body);
    EXPECT_EQ(locallink::DecryptBody(key, answer), locallink::kFalseAnswer) << c.name;
  }
}

// Nested too deeply, a request gets the fixed false answer like any unreadable
// one, also at the finest log level, where the request is logged (redacted, so
// walked whole) before it is handled; nothing of it takes effect.
TEST_F(UIRequestTest, DeeplyNestedRequestsGetTheFixedFalseAnswerAndChangeNothing) {
  // A depth far beyond kMaxXmlDepth, to show that neither parsing nor the logging at finest level
  // walks it into trouble.
  constexpr std::size_t kDeep = 100000;
  TLogger::SetMainLevel(logFinest);
  Make();
  connector->UserLogin(2, true);
  // Kept so the refused cases can show the console port never moved.
  const int launchedPort = connector->UIModulePort();
  TUtils::WriteRegistryKey("telephone", Digest(kPassword));
  console.SetAdminLocked(true);
  // Builds a get_status whose extra elements sit inside the command element after the port and
  // session. Per the cases, NestedElements(kMaxXmlDepth - 1) inside it is accepted and
  // NestedElements(kMaxXmlDepth) refused.
  const auto status = [](int port, const std::string& inner) {
    return "<command name=\"get_status\" key=\"1\"><port>" + std::to_string(port) +
           "</port><session_id>2</session_id>" + inner + "</command>";
  };
  struct Case {
    const char* name;
    std::string text;
    int port;  // 0: refused
  };
  const Case cases[] = {
      {"one level over", status(17301, NestedElements(kMaxXmlDepth)), 0},
      {"deep by 10^5", status(17302, NestedElements(kDeep)), 0},
      {"deep by 10^5, not closed", status(17303, UnclosedElements(kDeep)), 0},
      {"an unlock whose password is deep by 10^5",
       "<command name=\"admin_unlock\" key=\"1\" session_id=\"2\"><password>" + NestedElements(kDeep, kPassword) +
           "</password></command>",
       0},
      {"at the limit", status(17304, NestedElements(kMaxXmlDepth - 1)), 17304},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture per case, so the log checks see only that case's lines.
    TLogCapture log;
    const std::string answer = Ask(2, c.text);
    // A delayed unlock, had one been accepted, runs before the lock is checked.
    handler->WaitForPendingTasks();
    EXPECT_EQ(console.LockedStatus(), lsLocked);
    if (c.port == 0) {
      EXPECT_EQ(answer, locallink::kFalseAnswer);
      // A refused case logs the parse error together with a redacted form of the request.
      EXPECT_TRUE(log.AnyContains("Error parsing UI Module Request Not an XML document: "));
      EXPECT_TRUE(log.AnyContains("characters that are not XML>"));
      EXPECT_EQ(connector->UIModulePort(), launchedPort);
    } else {
      pugi::xml_document document;
      EXPECT_STREQ(Parse(answer, document).child_value("hostname"), "LAB-07");
      EXPECT_EQ(connector->UIModulePort(), c.port);
    }
  }
}

// A request on a session with no link key gets an empty body, not even the false answer. An
// unknown command gets a bare response.
TEST_F(UIRequestTest, SessionWithoutKeyGetsNoAnswerAndUnknownNamesOnlyAKey) {
  Make();
  connector->UserLogin(2, true);
  TLogCapture log;
  // Session 9 was never started, so it has no key; the body is encrypted under session 2's key but
  // is still not answered.
  EXPECT_TRUE(handler->DoHandleUIModuleRequest(9, locallink::EncryptBody(Key(2), "<command name=\"x\"/>")).empty());
  EXPECT_TRUE(log.AnyContains("session 9 has no link key"));

  pugi::xml_document document;
  // format_disk is no command the handler knows. The answer has no children and no result, only a
  // key.
  const auto answer = Parse(Ask(2, "<command name=\"format_disk\" key=\"5\"/>"), document);
  EXPECT_STREQ(answer.name(), "response");
  EXPECT_FALSE(answer.first_child());
  ASSERT_TRUE(answer.attribute("key"));
  // The answer's key is bounded by kMaxMessageKey; nothing here ties it to the request's key 5.
  EXPECT_LE(answer.attribute("key").as_ullong(), locallink::kMaxMessageKey);
  EXPECT_FALSE(answer.attribute("result"));
}

// Only a stored digest that matches what was typed unlocks. A missing or empty stored value
// unlocks nothing, not even an empty password.
TEST_F(UIRequestTest, AdminUnlockNeedsTheInstructorPassword) {
  struct Case {
    const char* name;
    // An empty string, unlike nullptr, writes an empty value rather than Digest(""), as the "empty
    // password set" case needs.
    const char* telephone;  // nullptr: no value in the key store
    const char* typed;
    TLockedStatus after;
  };
  const Case cases[] = {
      {"right password", kPassword, kPassword, lsUnlocked},
      {"wrong password", kPassword, "guess", lsLocked},
      {"letter case matters", kPassword, "INSTRUCTOR-SECRET", lsLocked},
      {"no password set, nothing typed", nullptr, "", lsLocked},
      {"no password set, something typed", nullptr, "anything", lsLocked},
      {"empty password set", "", "", lsLocked},
  };
  TUIRequestContext context;
  // Far apart, so that every case is compared, whatever failed before it.
  context.Now = [this] { return now; };
  Make(false, std::move(context));
  connector->UserLogin(2, true);
  for (const auto& c : cases) {
    // Two minutes per case lies far beyond the 1 s pause seen in the guess tests, so earlier wrong
    // cases never pause a later one.
    now += 2min;
    if (c.telephone) {
      TUtils::WriteRegistryKey("telephone", *c.telephone ? Digest(c.telephone) : std::string());
    } else {
      TUtils::DeleteRegistryValue("telephone");
    }
    // Relocked each case, because the right-password case before it unlocked the console.
    console.SetAdminLocked(true);
    TLogCapture log;
    pugi::xml_document document;
    const auto answer = Parse(Ask(2, locallink::AdminUnlockRequest(2, c.typed, 1)), document);
    // Whatever the outcome, the answer has no child elements.
    EXPECT_FALSE(answer.first_child()) << c.name;
    // The unlock is applied after the answer, so the lock state is read only once pending tasks
    // have run.
    handler->WaitForPendingTasks();
    EXPECT_EQ(console.LockedStatus(), c.after) << c.name;
    // Skipped for the empty password, since every line contains the empty string.
    if (*c.typed) {
      EXPECT_FALSE(log.AnyContains(c.typed)) << c.name;
    }
  }
}

// Guesses of the instructor password: three wrong ones are free, then each
// further attempt waits for a pause since the last failure. A refused attempt is
// not compared at all (the right password is refused as well); a right one ends
// the series. Both unlocks check that password and share the count.
TEST_F(UIRequestTest, UnlockPasswordGuessesArePaused) {
  // The clock is frozen unless the test moves it, so every attempt below falls at a time the test
  // chose.
  TUIRequestContext context;
  context.Now = [this] { return now; };
  Make(false, std::move(context));
  connector->UserLogin(2, true);
  TUtils::WriteRegistryKey("telephone", Digest(kPassword));
  // Relocks each time, so a true result means this very attempt unlocked.
  const auto unlocks = [&](const std::string& typed) {
    console.SetAdminLocked(true);
    Ask(2, locallink::AdminUnlockRequest(2, typed, 1));
    handler->WaitForPendingTasks();
    return console.LockedStatus() == lsUnlocked;
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // kFreeFailures wrong guesses in a row: each is compared and refused, with no pause yet.
    for (int i = 0; i < TPasswordAttempts::kFreeFailures; ++i) EXPECT_FALSE(unlocks("guess"));
    TLogCapture log;
    // The next attempt is paused, and the right password is refused without being compared.
    EXPECT_FALSE(unlocks(kPassword));
    EXPECT_TRUE(
        log.Has("Administrator unlock refused in session 2: too many wrong passwords, the next attempt in 1 s"));
    EXPECT_FALSE(log.AnyContains("refused in session 2: wrong password"));
    // The session-limit unlock in the same pause is refused too, since both unlocks share one
    // count.
    Ask(2, locallink::UnlockSLRequest(2, kPassword, 1));
    EXPECT_FALSE(console.SLUserChecked());
    EXPECT_TRUE(log.AnyContains("Session-limit unlock refused in session 2: too many wrong passwords"));
    // No log line, whether of refusal or pause, contains the password.
    for (const auto& line : log.Lines()) EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
    // 999 ms after the last wrong guess the pause still holds.
    now += 999ms;
    EXPECT_FALSE(unlocks(kPassword));
    // At exactly 1 s the right password unlocks and ends the series. The second round then starts
    // again with three free failures.
    now += 1ms;
    EXPECT_TRUE(unlocks(kPassword));
  }
}

// The unlock is accepted but carried out only after the reply delay. The answer returns while the
// console is still locked.
TEST_F(UIRequestTest, AdminUnlockIsAnsweredBeforeTheLockerChanges) {
  TUIRequestContext context;
  // An hour-long delay keeps the unlock pending for the whole test.
  context.ReplyDelay = std::chrono::hours(1);
  Make(false, std::move(context));
  connector->UserLogin(2, true);
  TUtils::WriteRegistryKey("telephone", Digest(kPassword));
  console.SetLocked(lsLocked);
  Ask(2, locallink::AdminUnlockRequest(2, kPassword, 1));
  EXPECT_EQ(console.LockedStatus(), lsLocked);
  handler->Stop();  // the pending unlock is cancelled, not run
  EXPECT_EQ(console.LockedStatus(), lsLocked);
}

// The request arrives on session 2's link but names session 3, so it gets the false answer and the
// console stays locked.
TEST_F(UIRequestTest, AdminUnlockOfAnotherSessionIsRefused) {
  Make();
  connector->UserLogin(2, true);
  TUtils::WriteRegistryKey("telephone", Digest(kPassword));
  console.SetLocked(lsLocked);
  EXPECT_EQ(Ask(2, locallink::AdminUnlockRequest(3, kPassword, 1)), locallink::kFalseAnswer);
  handler->WaitForPendingTasks();
  EXPECT_EQ(console.LockedStatus(), lsLocked);
}

// A logoff naming another session is refused with the false answer; one naming its own session is
// answered true and recorded.
TEST_F(UIRequestTest, AUIModuleLogsOffItsOwnSessionOnly) {
  Make();
  connector->UserLogin(2, true);
  // Another session named in the request: refused, nothing logged off.
  EXPECT_EQ(Ask(2, locallink::LogoffSessionRequest(3, 1)), locallink::kFalseAnswer);
  // The refused request left no logoff line in the sim's action record.
  EXPECT_EQ(root.ReadFile("sim/actions.jsonl").find("logoff"), std::string::npos);
  pugi::xml_document document;
  // The record names session 2, the session that asked.
  const auto answer = Parse(Ask(2, locallink::LogoffSessionRequest(2, 2)), document);
  EXPECT_STREQ(answer.attribute("result").value(), "true");
  EXPECT_NE(root.ReadFile("sim/actions.jsonl").find("{\"action\":\"logoff\",\"session\":2}"), std::string::npos);
}

// The lock screen reports a lock it lost (a client ended for taking the input, a
// cover not repaired in time): counted with the ends of lock screens, only while
// the session should be locked, only for its own session.
TEST_F(UIRequestTest, LostLocksReportedByTheLockScreenAreCountedUntilTheTamperAction) {
  // The connector's LockedStatus hook reads this variable for every session, so the test switches
  // the lock state without touching a locker.
  TLockedStatus status = lsLocked;
  std::vector<std::string> tampered;
  Make(false, {}, [&](TUIModuleConnectorContext& AContext) {
    // Every session is reported as locked or not according to the local status.
    AContext.LockedStatus = [&](std::uint32_t) { return status; };
    AContext.Tampered = [&](std::uint32_t ASession, const std::string& AReason) {
      tampered.push_back(std::to_string(ASession) + ": " + AReason);
    };
  });
  connector->UserLogin(2, true);
  TLogCapture log;
  // A loss that names another session is refused and not counted.
  EXPECT_EQ(Ask(2, locallink::LockLostRequest(3, "taken", 1)), locallink::kFalseAnswer);
  pugi::xml_document document;
  // Three losses while locked are counted, but three is not yet "more than 3 within 60 s", so the
  // tamper action stays quiet.
  for (int loss = 1; loss <= 3; ++loss) {
    EXPECT_STREQ(Parse(Ask(2, locallink::LockLostRequest(2, "the X client 0x2600000 was ended", 1)), document)
                     .attribute("result")
                     .value(),
                 "true");
  }
  // The 60 s window runs on the connector's own clock here, not on the fixture's now.
  EXPECT_TRUE(tampered.empty());
  EXPECT_TRUE(log.AnyContains("The lock screen of session 2 lost its lock: the X client 0x2600000 was ended"));
  // Not locked: reported, not counted.
  status = lsUnlocked;
  // While unlocked the loss is logged but skipped by the count, which stays at three.
  Ask(2, locallink::LockLostRequest(2, "a cover not repaired", 1));
  EXPECT_TRUE(tampered.empty());
  status = lsLocked;
  // Locked again, this is the fourth counted loss, so exactly one tamper call follows.
  Ask(2, locallink::LockLostRequest(2, "a cover not repaired", 1));
  ASSERT_EQ(tampered.size(), 1u);
  // The tamper reason is the session, the lock screen's message, then the rule that was broken.
  EXPECT_NE(tampered.front().find("2: The lock screen of session 2 lost its lock: a cover not repaired: the lock of "
                                  "session 2 was lost more than 3 times within 60 s"),
            std::string::npos)
      << tampered.front();
}

// The login form's shut down and restart: carried out by the service, and only
// while custom logon waits for somebody to sign on.
TEST_F(UIRequestTest, TheStationIsShutDownForTheLoginFormOnlyWhileNobodyIsSignedOn) {
  // With custom logon enabled, the login form's shut down and restart depend on whether a custom
  // user is signed on.
  TUIRequestContext context;
  context.CustomAuthentificationEnabled = [] { return true; };
  Make(false, std::move(context));
  connector->UserLogin(2, true);
  pugi::xml_document document;
  // A custom user is signed on: the form is not there, the request is refused.
  EXPECT_STREQ(Parse(Ask(2, locallink::StationActionRequest(2, TActionReason::LoginForm, TStationAction::Shutdown, 1)), document).attribute("result").value(),
               "false");
  // Nobody is signed on any more, so the login form is waiting and its actions can be judged.
  console.SetCustomUserLogginned(false);
  // This request names session 3 on session 2's link.
  EXPECT_EQ(Ask(2, locallink::StationActionRequest(3, TActionReason::LoginForm, TStationAction::Shutdown, 2)), locallink::kFalseAnswer);  // another session
  // An action value that is none of the known ones makes the request unreadable.
  EXPECT_EQ(Ask(2, "<command name=\"shutdown_station\" key=\"3\" session_id=\"2\"><action>rm -rf</action></command>"),
            locallink::kFalseAnswer);
  handler->WaitForPendingTasks();
  // None of the refused requests recorded a shutdown, even after pending tasks ran.
  EXPECT_EQ(root.ReadFile("sim/actions.jsonl").find("\"shutdown\""), std::string::npos);
  // Accepted: answered true, then carried out by a pending task, which the wait lets run before
  // actions.jsonl is read.
  EXPECT_STREQ(Parse(Ask(2, locallink::StationActionRequest(2, TActionReason::LoginForm, TStationAction::Restart, 4)), document).attribute("result").value(),
               "true");
  handler->WaitForPendingTasks();
  EXPECT_NE(root.ReadFile("sim/actions.jsonl").find("{\"action\":\"restart\""), std::string::npos)
      << root.ReadFile("sim/actions.jsonl");
}

// The unlock answers say how the password fared, so that the form can show the
// error or the pause: wrong unlocks nothing, a paused attempt gives the whole
// seconds to wait and is not compared, a right one unlocks after the answer.
TEST_F(UIRequestTest, UnlockAnswersCarryTheOutcome) {
  // Both unlock kinds run the same sequence against their own flag: three wrong, two paused, then
  // accepted.
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> request;
    std::function<bool()> unlocked;
  };
  // The request builder and the check of the unlocked state, one pair per unlock kind.
  const Case cases[] = {
      {"admin_unlock", [](const std::string& typed) { return locallink::AdminUnlockRequest(2, typed, 1); },
       [this] { return console.LockedStatus() == lsUnlocked; }},
      {"unlock_sl", [](const std::string& typed) { return locallink::UnlockSLRequest(2, typed, 1); },
       [this] { return console.SLUserChecked(); }},
  };
  TUIRequestContext context;
  context.Now = [this] { return now; };
  context.EnableSessionLimit = [] { return true; };
  Make(false, std::move(context));
  connector->UserLogin(2, true);
  TUtils::WriteRegistryKey("telephone", Digest(kPassword));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    now += 1h;  // a fresh series
    console.SetAdminLocked(true);
    // Both flags are reset, so each case's unlocked() starts false whichever case ran before.
    console.SetSLUserChecked(false);
    // Reads the verdict and seconds from the answer, then lets the delayed unlock run before
    // returning.
    const auto outcome = [&](const std::string& typed) {
      pugi::xml_document document;
      const auto answer = locallink::ReadUnlockOutcome(Parse(Ask(2, c.request(typed)), document));
      handler->WaitForPendingTasks();
      return answer;
    };
    using V = locallink::TUnlockVerdict;
    for (int i = 0; i < TPasswordAttempts::kFreeFailures; ++i) {
      // A wrong password is compared and answered Wrong, with 0 s to wait.
      EXPECT_EQ(outcome("guess"), (locallink::TUnlockOutcome{V::Wrong, 0}));
    }
    EXPECT_FALSE(c.unlocked());
    // The right password in a pause is not even compared.
    EXPECT_EQ(outcome(kPassword), (locallink::TUnlockOutcome{V::Paused, 1}));
    // The paused attempt left the lock in place.
    EXPECT_FALSE(c.unlocked());
    // 600 ms of the 1 s pause remain; they are answered as 1 whole second, so part of a second
    // counts as one.
    now += 400ms;
    EXPECT_EQ(outcome(kPassword), (locallink::TUnlockOutcome{V::Paused, 1}));
    now += 600ms;
    // At a full second since the last failure the password is compared and accepted.
    EXPECT_EQ(outcome(kPassword), (locallink::TUnlockOutcome{V::Accepted, 0}));
    EXPECT_TRUE(c.unlocked());
  }
}

// "shutdown_station" through real requests on the sim platform: what the
// service allows lands in actions.jsonl after the answer, anything else nowhere.
// Session 2 sits at the station's seat, session 3 is a remote one.
TEST_F(UIRequestTest, StationActionsAreCarriedOutOnlyAsTheServiceJudges) {
  using A = TStationAction;
  using R = TActionReason;
  // Each case sets the station state a request is judged by, and the action expected to be
  // answered and recorded, if any.
  struct Case {
    const char* name;
    std::uint32_t session;
    R reason;
    // Empty for the idle and logoff-button requests, where the service chooses the action instead
    // of the form.
    std::optional<A> requested;
    TLockedStatus locked;
    bool slPending;           // the session-limit check has not passed
    bool hideShutdown;
    const char* inactivity;   // the settings' inactivity time
    // The action the settings name for inactivity, read for the idle cases.
    int idleAction;
    // The logoff button's action as the LogoffButtonAction hook reports it; empty means the hook
    // gives none.
    std::optional<int> plugin;
    std::optional<A> done;    // answered and recorded
  };
  // In these cases the lock form may shut down only while locked or with a session-limit check
  // pending, and a remote session may only log off. The logoff button takes its action from the
  // hook, never from the request, and idle needs an inactivity time.
  const Case cases[] = {
      {"lock form shut down while locked", 2, R::LockForm, A::Shutdown, lsLocked, false, false, "", 0, {}, A::Shutdown},
      {"lock form restart while unlocked", 2, R::LockForm, A::Restart, lsUnlocked, false, false, "", 0, {}, {}},
      {"lock form restart, session limit pending", 2, R::LockForm, A::Restart, lsUnlocked, true, false, "", 0, {}, A::Restart},
      {"lock form, shutdown button hidden", 2, R::LockForm, A::Shutdown, lsLocked, false, true, "", 0, {}, {}},
      {"lock form shut down from a remote session", 3, R::LockForm, A::Shutdown, lsLocked, false, false, "", 0, {}, {}},
      {"lock form log off from a remote session", 3, R::LockForm, A::Logoff, lsLocked, false, false, "", 0, {}, A::Logoff},
      {"logoff button, the plug-in's shut down", 2, R::LogoffButton, {}, lsUnlocked, false, false, "", 0, 2, A::Shutdown},
      {"logoff button names an action", 2, R::LogoffButton, A::Restart, lsUnlocked, false, false, "", 0, {}, {}},
      {"idle restart", 2, R::Idle, {}, lsUnlocked, false, false, "10", kIdleActionRestart, {}, A::Restart},
      {"idle without inactivity time", 2, R::Idle, {}, lsUnlocked, false, false, "", kIdleActionLogoff, {}, {}},
  };
  // The hooks capture these locals by reference, so each case sets them without rebuilding the
  // handler.
  bool slEnabled = false;
  std::optional<int> plugin;
  TUIRequestContext context;
  // The session-limit check counts as pending only when it is enabled and the user is not yet
  // checked; both are set together below.
  context.EnableSessionLimit = [&] { return slEnabled; };
  // The hook returns whatever plugin holds at the time of the request.
  context.LogoffButtonAction = [&] { return plugin; };
  Make(false, std::move(context));
  connector->UserLogin(2, true);
  connector->StartApplication(3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The action record is emptied, so the counts below see only this case's actions.
    root.WriteFile("sim/actions.jsonl", "");
    console.SetLocked(c.locked);
    slEnabled = c.slPending;
    // The user is checked exactly when no check is pending.
    console.SetSLUserChecked(!c.slPending);
    TUtils::WriteRegistryKey("HideShutdownButton", c.hideShutdown ? "1" : "0");
    settings.SetInactivityTime(c.inactivity);
    settings.SetIdleTimeoutAction(c.idleAction);
    plugin = c.plugin;
    TLogCapture log;
    pugi::xml_document document;
    const auto answer = Parse(Ask(c.session, locallink::StationActionRequest(c.session, c.reason, c.requested, 1)),
                              document);
    // The answer names the action the service will carry out, or none when it refused.
    EXPECT_EQ(locallink::ReadStationActionAnswer(answer), c.done);
    handler->WaitForPendingTasks();
    const auto recorded = [&](A AAction) { return testing::SimActions(root, StationActionName(AAction)); };
    // Exactly one line for the accepted action and none for the others, so a refused case leaves
    // all three empty.
    for (const A action : {A::Logoff, A::Shutdown, A::Restart}) {
      const auto lines = recorded(action);
      ASSERT_EQ(lines.size(), c.done == action ? 1u : 0u) << StationActionName(action);
      if (action == A::Logoff && !lines.empty()) {
        // A logoff is recorded for the session that asked, for example session 3 in the remote
        // case.
        EXPECT_EQ(lines.front()["session"], c.session);
      }
    }
    // Every refusal is logged.
    if (!c.done) {
      EXPECT_TRUE(log.AnyContains("refused")) << c.name;
    }
  }
}

// The instructor's class exchange is relayed only for a session whose screen
// shows the lock, on an instructor-dashboard station; the form gets only what
// it shows, never the station's password hash.
TEST_F(UIRequestTest, ClassExchangeIsRelayedOnlyForALockedDashboardStation) {
  // The recording server answers every request with class data encrypted under ClassDataKey, as
  // the relay expects from the class server.
  TRecordingHttpServer server;
  server.SetResponse(TCannedResponse::Bytes(BytesToString(
      TCrypto::Encrypt(ToBytes("<class><state>locked_by_instructor</state></class>"), ClassDataKey()))));
  // The server's base URL with a path, so the relayed exchange goes to the recording server.
  settings.SetServerUrl(server.BaseUrl() + "/kestrum");
  Make();
  connector->UserLogin(2, true);
  const locallink::TClassRequest request{"get_state", "faculty-4711", "", "", false};
  const auto ask = [&] {
    pugi::xml_document document;
    return locallink::ReadClassAnswer(Parse(Ask(2, locallink::ClassExchangeRequest(2, request, 1)), document));
  };
  struct Case {
    const char* name;
    const char* dashboard;
    TLockedStatus locked;
    bool relayed;
  };
  // Only a dashboard station whose console is fully locked relays; half-locked is not enough.
  const Case cases[] = {
      {"not a dashboard station", "0", lsLocked, false},
      {"not locked", "1", lsUnlocked, false},
      {"half-locked", "1", lsHalflocked, false},
      {"locked dashboard station", "1", lsLocked, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared so RequestCount counts this case's relay alone.
    server.ClearRequests();
    TUtils::WriteRegistryKey("InstructorDashboard", c.dashboard);
    console.SetLocked(c.locked);
    TLogCapture log;
    const locallink::TClassAnswer answer = ask();
    EXPECT_EQ(answer.Relayed, c.relayed);
    EXPECT_EQ(server.RequestCount(), c.relayed ? 1u : 0u);
    if (c.relayed) {
      EXPECT_TRUE(answer.ResponseReceived);
      EXPECT_EQ(answer.State, "locked_by_instructor");
    } else {
      EXPECT_TRUE(log.AnyContains("asked for the class exchange get_state: refused")) << c.name;
      EXPECT_FALSE(answer.State.has_value());
    }
    for (const auto& line : log.Lines()) {
      // Neither the station's password hash nor the request's value appears in any log line,
      // whether the exchange was relayed or refused.
      EXPECT_EQ(line.find(settings.PasswordHash()), std::string::npos) << line;
      EXPECT_EQ(line.find("faculty-4711"), std::string::npos) << line;
    }
    // The logged exchange shows its ssn element masked.
    EXPECT_TRUE(log.AnyContains("<ssn>***</ssn>"));
  }
  // A command the form does not have is refused as unreadable.
  EXPECT_EQ(Ask(2, "<command name=\"class_exchange\" key=\"1\" session_id=\"2\"><exchange>get_more_data</exchange>"
                   "</command>"),
            locallink::kFalseAnswer);
}

// The status answer carries the session's logon time (for the idle cap),
// whether the station runs several sessions, and the logoff button's key-store
// values (StationDesk reads no key store).
TEST_F(UIRequestTest, GetStatusCarriesTheLogonTimeTheStationKindAndTheButtonValues) {
  // The logoff button's values are written in one order; the answer lists them in another of its
  // own, as the expected vector shows.
  TUtils::WriteIntegerRegistryKey("lb_width", 180);
  TUtils::WriteIntegerRegistryKey("lb_bold_font", 1);
  TUtils::WriteRegistryKey("lb_horizontal_position", "left");
  TUtils::WriteRegistryKey("lb_vertical_position", "top");
  TUtils::WriteIntegerRegistryKey("lb_height", 30);
  TUtils::WriteIntegerRegistryKey("lb_font_size", 11);
  // Only session 2 has a logon time, so session 3's answer reads 0.
  root.WriteFile("sim/sessions.json", R"([
      {"id": 2, "domain": "LAB", "user": "alice", "state": "active", "logon_time": 1714557600},
      {"id": 3, "domain": "LAB", "user": "bob", "client_host": "PC-31", "state": "active"}])");
  // A multi-session station, so the status answer's multi_session is "true".
  Make(true);
  // Starting the application gives each session a link key without a console login.
  connector->StartApplication(2);
  connector->StartApplication(3);
  pugi::xml_document first;
  auto answer = Parse(Ask(2, locallink::GetStatusRequest(0, 2, 1)), first);
  EXPECT_EQ(locallink::ReadLogonTime(answer), 1714557600);
  EXPECT_STREQ(answer.child_value("multi_session"), "true");
  std::vector<std::string> switches;
  for (const auto& item : locallink::ReadUISwitches(answer)) switches.push_back(item.Name + "=" + item.Value);
  EXPECT_EQ(switches, (std::vector<std::string>{"lb_height=30", "lb_width=180", "lb_font_size=11", "lb_bold_font=1",
                                                "lb_horizontal_position=left", "lb_vertical_position=top"}));
  pugi::xml_document second;
  answer = Parse(Ask(3, locallink::GetStatusRequest(0, 3, 1)), second);
  // Without a logon time in the session data, the answer gives 0.
  EXPECT_EQ(locallink::ReadLogonTime(answer), 0);
}

// Only the right password marks the user checked. The UI module is told afterwards, by a command
// the service sends to the port of its last status request.
TEST_F(UIRequestTest, UnlockSLMarksTheUserCheckedAndTellsTheUIModuleAfterwards) {
  std::vector<std::string> checked;
  TUIRequestContext context;
  // The hook records the user's full name, host and admin flag; a local session like 2 leaves the
  // host empty and the flag unset.
  context.SLUserChecked = [&](const std::string& fqn, const std::string& host, bool admin) {
    checked.push_back(fqn + "|" + host + (admin ? "|admin" : ""));
  };
  Make(false, std::move(context));
  connector->UserLogin(2, true);
  const TBytes key = Key(2);
  // Stands in for the UI module's listener and answers every command with an encrypted UIResponse
  // under session 2's key.
  TRecordingHttpServer desk;
  desk.SetHandler([&](const TRecordedRequest&) {
    return TCannedResponse::Bytes(BytesToString(locallink::EncryptBody(key, locallink::UIResponse(true, 1))));
  });
  // The status request names the recording server's port, so the service's later command reaches
  // it.
  Ask(2, locallink::GetStatusRequest(desk.Port(), 2, 1));
  TUtils::WriteRegistryKey("telephone", Digest(kPassword));

  // A wrong password neither marks the user nor sends anything to the UI module.
  Ask(2, locallink::UnlockSLRequest(2, "wrong", 1));
  handler->WaitForPendingTasks();
  EXPECT_FALSE(console.SLUserChecked());
  EXPECT_EQ(desk.RequestCount(), 0u);

  Ask(2, locallink::UnlockSLRequest(2, kPassword, 1));
  // The mark is set as the request is handled, before pending tasks run; only the message to the
  // UI module waits.
  EXPECT_TRUE(console.SLUserChecked());
  // One call for the right password; the wrong one made none.
  EXPECT_EQ(checked, (std::vector<std::string>{"LAB\\alice|"}));
  handler->WaitForPendingTasks();
  ASSERT_EQ(desk.RequestCount(), 1u);
  // OpenCommand decrypts the recorded body with the session's key. The command is
  // set_sl_user_checked with the value -1.
  const std::string command = locallink::OpenCommand(key, desk.LastRequest().Body).Text;
  EXPECT_EQ(command.find("<command name=\"set_sl_user_checked\""), 0u) << command;
  EXPECT_NE(command.find("<set_sl_user_checked>-1</set_sl_user_checked>"), std::string::npos) << command;
}

// Without a CheckLogin hook every check fails with a fixed message, and a later process_login
// completes nothing.
TEST_F(UIRequestTest, WithoutLoginHandlingNoCheckSucceedsAndNoLoginCompletes) {
  Make();
  connector->UserLogin(2, true);
  console.SetCustomUserLogginned(false);
  pugi::xml_document document;
  // The service's login handling is absent, so even a plausible name and password fail.
  const auto answer = Parse(Ask(2, locallink::CheckLoginRequest("alice", "pw", true, {}, 1)), document);
  EXPECT_STREQ(answer.child_value("succ_auth"), "false");
  EXPECT_NE(answer.child("result_code").text().as_int(), 0);
  EXPECT_STREQ(answer.child_value("error_message"), "Login is not available");
  // The answer's children come in this fixed order, and the loop checks them one by one.
  const char* order[] = {"user_id", "error_message", "succ_auth",      "result_code", "show_la",
                         "la",      "session_limit", "alert_interval", "hide_timer"};
  auto child = answer.first_child();
  for (const char* name : order) {
    ASSERT_TRUE(child) << name;
    EXPECT_STREQ(child.name(), name);
    child = child.next_sibling();
  }
  // No check passed, so this completion is ignored and the custom user stays signed off.
  Ask(2, locallink::ProcessLoginRequest("alice", -1, -1, false, {}, 1));
  EXPECT_FALSE(console.GetCustomUserLogginned());
}

// A check that succeeds and shows an agreement waits for process_login. Only the same session,
// naming the user by the server's id, completes it, and only once.
TEST_F(UIRequestTest, ProcessLoginOnlyAfterAPassedCheckOfTheSameSessionAndUser) {
  std::vector<TLoginCompletion> completed;
  TUIRequestContext context;
  // Authentication succeeds only for the password "right", and asks for the agreement so the login
  // waits for process_login.
  context.CheckLogin = [](const TLoginCheck& check) -> std::optional<TAuthResult> {
    TAuthResult result;
    result.UserID = "id-" + check.UserName;
    result.SuccessServerAuth = check.Password == "right";
    result.ShowLicenseAgreement = true;
    result.LicenseAgreement = "Be nice";
    result.SessionLimit = 30;
    result.AlertInterval = 5;
    return result;
  };
  context.CompleteLogin = [&](const TLoginCompletion& login) { completed.push_back(login); };
  Make(false, std::move(context));
  connector->UserLogin(2, true);
  // Session 4 is started so it has a key and can send the stray completion below.
  connector->StartApplication(4);
  console.SetCustomUserLogginned(false);

  pugi::xml_document document;
  const auto answer = Parse(Ask(2, locallink::CheckLoginRequest("alice", "right", false, {}, 1)), document);
  EXPECT_STREQ(answer.child_value("succ_auth"), "true");
  EXPECT_STREQ(answer.child_value("show_la"), "true");
  EXPECT_STREQ(answer.child_value("la"), "Be nice");
  EXPECT_FALSE(console.GetCustomUserLogginned());  // waits for the agreement

  // The agreement's completion names the user by the server's id.
  Ask(4, locallink::ProcessLoginRequest("id-alice", 30, 5, false, {}, 1));    // another session
  Ask(2, locallink::ProcessLoginRequest("id-mallory", 30, 5, false, {}, 1));  // another user
  Ask(2, locallink::ProcessLoginRequest("alice", 30, 5, false, {}, 1));       // the typed name
  EXPECT_FALSE(console.GetCustomUserLogginned());
  EXPECT_TRUE(completed.empty());

  // The UI module sends 999 and 1 as limits; the completion below still carries the check's 30 and
  // 5.
  Ask(2, locallink::ProcessLoginRequest("id-alice", 999, 1, true, {{"room", "12"}}, 1));
  EXPECT_TRUE(console.GetCustomUserLogginned());
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].UserId, "id-alice");
  EXPECT_EQ(completed[0].UserName, "alice");
  EXPECT_TRUE(completed[0].Deferred);
  // The limits are the check's, not what the UI module sent back.
  EXPECT_EQ(completed[0].SessionLimit, 30);
  EXPECT_EQ(completed[0].AlertInterval, 5);
  ASSERT_EQ(completed[0].Params.size(), 1u);
  EXPECT_EQ(completed[0].Params[0].Name, "room");

  // Once only; and a failed check clears what an earlier one allowed.
  Ask(2, locallink::ProcessLoginRequest("id-alice", 30, 5, false, {}, 1));
  // A second passed check would allow a new completion.
  Ask(2, locallink::CheckLoginRequest("alice", "right", false, {}, 1));
  // The failed check right after it clears that allowance, so the next process_login completes
  // nothing.
  Ask(2, locallink::CheckLoginRequest("alice", "wrong", false, {}, 1));
  Ask(2, locallink::ProcessLoginRequest("id-alice", 30, 5, false, {}, 1));
  EXPECT_EQ(completed.size(), 1u);
}

// Failed logins pause a session's further login checks as failed unlocks do; a
// refused check never reaches the login handler, and other sessions go on.
TEST_F(UIRequestTest, FailedLoginsArePausedPerSession) {
  // Counts the hook's calls, showing which checks reached the login handler.
  int checks = 0;
  TUIRequestContext context;
  context.Now = [this] { return now; };
  context.CheckLogin = [&](const TLoginCheck& check) -> std::optional<TAuthResult> {
    ++checks;
    TAuthResult result;
    result.UserID = check.UserName;
    result.SuccessServerAuth = check.Password == "right";
    result.ResultCode = result.SuccessServerAuth ? 0 : 2;
    return result;
  };
  Make(false, std::move(context));
  connector->UserLogin(2, true);
  connector->StartApplication(4);
  const auto check = [&](std::uint32_t session, const char* password) {
    pugi::xml_document document;
    const std::string answer = Ask(session, locallink::CheckLoginRequest("alice", password, false, {}, 1));
    EXPECT_TRUE(document.load_string(answer.c_str())) << answer;
    return std::string(document.document_element().child_value("succ_auth")) + "|" +
           document.document_element().child_value("error_message");
  };

  // Three failed checks, each passed to the hook.
  for (int i = 0; i < TPasswordAttempts::kFreeFailures; ++i) EXPECT_EQ(check(2, "wrong"), "false|");
  EXPECT_EQ(checks, 3);
  TLogCapture log;
  // The fourth check, even with the right password, is answered with the pause and never reaches
  // the hook.
  EXPECT_EQ(check(2, "right"), "false|Too many failed logins: try again in 1 s");
  EXPECT_EQ(checks, 3);
  EXPECT_TRUE(log.Has("Login check refused in session 2: too many failed logins, the next attempt in 1 s"));
  // The typed password appears in no log line.
  EXPECT_FALSE(log.AnyContains("right"));
  // Session 4 has its own count, so its check goes through.
  EXPECT_EQ(check(4, "right"), "true|");
  EXPECT_EQ(checks, 4);

  // One second after the last failure, session 2 may check again.
  now += 1s;
  EXPECT_EQ(check(2, "right"), "true|");
  EXPECT_EQ(checks, 5);
  // The success ended the series: three free failures again.
  for (int i = 0; i < TPasswordAttempts::kFreeFailures; ++i) EXPECT_EQ(check(2, "wrong"), "false|");
  EXPECT_EQ(checks, 8);
}

// A passed check without an agreement completes the login at once, and a later process_login adds
// no second completion.
TEST_F(UIRequestTest, ACheckWithoutAgreementCompletesAtOnce) {
  std::vector<TLoginCompletion> completed;
  TUIRequestContext context;
  context.CheckLogin = [](const TLoginCheck& check) -> std::optional<TAuthResult> {
    TAuthResult result;
    result.UserID = check.UserName;
    result.SuccessServerAuth = true;
    return result;
  };
  context.CompleteLogin = [&](const TLoginCompletion& login) { completed.push_back(login); };
  Make(false, std::move(context));
  connector->UserLogin(2, true);
  console.SetCustomUserLogginned(false);
  Ask(2, locallink::CheckLoginRequest("alice", "pw", true, {}, 1));
  EXPECT_TRUE(console.GetCustomUserLogginned());
  EXPECT_EQ(completed.size(), 1u);
  // The login was already completed, so this one changes nothing.
  Ask(2, locallink::ProcessLoginRequest("alice", -1, -1, false, {}, 1));
  EXPECT_EQ(completed.size(), 1u);
}

// Without a user check, a domain login answers an empty message and signs nobody on; with the
// session limit enabled, the message is non-empty.
TEST_F(UIRequestTest, DomainLoginWithoutUserCheckLogsNobodyIn) {
  Make();
  connector->UserLogin(2, true);
  console.SetCustomUserLogginned(false);
  // The request names no session, only a user name.
  const std::string request = "<command name=\"process_domain_login\" key=\"1\"><username>12345</username></command>";
  pugi::xml_document document;
  auto answer = Parse(Ask(2, request), document);
  ASSERT_TRUE(answer.child("message"));
  // The message element is present but empty.
  EXPECT_STREQ(answer.child_value("message"), "");
  EXPECT_FALSE(console.GetCustomUserLogginned());

  // The handler is rebuilt by hand, because Make would also create a new connector and with it a
  // new key for session 2.
  handler.reset();
  TUIRequestContext context;
  context.EnableSessionLimit = [] { return true; };
  context.Connector = connector.get();
  context.Settings = &settings;
  context.ConsoleLocker = &console;
  handler = std::make_unique<TUIRequestHandler>(std::move(context));
  pugi::xml_document second;
  answer = Parse(Ask(2, request), second);
  // With the session limit enabled, the same request gets a non-empty message.
  EXPECT_STRNE(answer.child_value("message"), "");
}

// A status request of a known session uses that session's host, lock and port. For an unknown
// session it uses the console's lock and an empty hostname, and changes no port.
TEST_F(UIRequestTest, MultiSessionStatusUsesTheSessionOrTheConsoleWhenUnknown) {
  Make(true);
  // Session 3's host is taken from the sim's session data written in SetUp.
  const auto remote = sessions->AddUserSession(3, "LAB\\bob");
  ASSERT_EQ(remote->Hostname(), "PC-31");
  remote->Locker().SetLocked(lsHalflocked);
  console.SetLocked(lsLocked);
  connector->StartApplication(3);
  connector->StartApplication(8);

  pugi::xml_document known;
  auto answer = Parse(Ask(3, locallink::GetStatusRequest(17400, 3, 1)), known);
  EXPECT_STREQ(answer.child_value("hostname"), "PC-31");
  // The remote session's half-lock, not the console's lock, is reported.
  EXPECT_STREQ(answer.child_value("lock_status"), "1");
  EXPECT_EQ(remote->Port(), 17400);

  pugi::xml_document unknown;
  answer = Parse(Ask(8, locallink::GetStatusRequest(17401, 8, 1)), unknown);
  // Session 8 is in no list, so the hostname is empty and the lock is the console's "2".
  EXPECT_STREQ(answer.child_value("hostname"), "");
  EXPECT_STREQ(answer.child_value("lock_status"), "2");
  // The unknown session's port 17401 is not recorded anywhere, so the console keeps the first UI
  // port.
  EXPECT_EQ(connector->UIModulePort(), locallink::kFirstUIPort);
  EXPECT_EQ(remote->Port(), 17400);

  // A multi-session unlock must name its session.
  TUtils::WriteRegistryKey("telephone", Digest(kPassword));
  // The request has no session_id, so the multi-session station refuses it.
  EXPECT_EQ(Ask(3, "<command name=\"admin_unlock\" key=\"1\"><password>instructor-secret</password></command>"),
            locallink::kFalseAnswer);
  Ask(3, locallink::AdminUnlockRequest(3, kPassword, 1));
  handler->WaitForPendingTasks();
  // Naming session 3 unlocks only that session's locker; the console stays locked.
  EXPECT_EQ(remote->Locker().LockedStatus(), lsUnlocked);
  EXPECT_EQ(console.LockedStatus(), lsLocked);
}

}  // namespace
}  // namespace kestrum
