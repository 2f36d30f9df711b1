// StationDesk's core without a display: the state rules, the banners, the
// status request against a fake service, and the commands as the server hands
// them over.
#include "uimodule/main_application.h"

#include <gtest/gtest.h>

#include "common/crypto.h"
#include "common/local_link.h"
#include "tests/support/child_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/recording_http_server.h"
#include "tests/support/temp_root.h"
#include "uimodule/web_server.h"

namespace kestrum {
namespace {

using namespace std::chrono_literals;

// Passed in at start and expected back in every request to the service. The log shows it as eight
// zero-padded digits, 00000004.
constexpr std::uint32_t kSessionId = 4;

// Each test gets a fresh temporary root, captured log, fake service, link key and web server. The
// constructor points the singleton application at the fake service's port with this key. The
// destructor releases the singleton, so no state carries over into the next test.
class MainApplicationTest : public ::testing::Test {
 protected:
  // FPlatform is built from FRoot, which works only because FRoot is declared before it. The body
  // runs after all members exist, so FService.Port() and FKey are ready by then.
  MainApplicationTest() : FPlatform(FRoot) {
    TMainApplication::TStartParameters parameters;
    parameters.ServicePort = FService.Port();
    parameters.SessionId = kSessionId;
    parameters.LinkKey = FKey;
    App().Configure(parameters);
  }
  ~MainApplicationTest() override { TMainApplication::ReleaseInstance(); }

  static TMainApplication& App() { return TMainApplication::Instance(); }
  // Tests read the screen state through the desktop locker rather than through a display.
  TDesktopLocker& Locker() { return App().DesktopLocker(); }

  // A command as the service seals it, with the next counter.
  std::string Sealed(const std::string& AText, const TBytes& AKey = {}) {
    // The counter is pre-incremented, so the first sealed command carries 1 and each later one a
    // higher number. An empty AKey means the fixture key, while any other key yields a command
    // this application's key does not match.
    return BytesToString(locallink::SealCommand(AKey.empty() ? FKey : AKey, ++FCounter, AText));
  }
  // A command as StationDesk's server hands it over; the answer's result.
  std::string Send(const std::string& AText) { return SendBody(Sealed(AText)); }
  // StartupComplete is called before every request, as the logout and screenshot tests also do by
  // hand. The answer is decrypted with the fixture key and the result attribute of response is
  // returned. An answer that does not parse gives an empty string.
  std::string SendBody(const std::string& ABody) {
    App().StartupComplete();
    const TWebAnswer answer = FServer.HandleRequest(ABody);
    pugi::xml_document document;
    document.load_string(locallink::DecryptBody(FKey, answer.Body).c_str());
    return document.child("response").attribute("result").value();
  }

  // The text is encrypted under the fixture key, as the service would send it, and becomes the
  // fake service's canned reply.
  void AnswerStatus(const std::string& AText) {
    FService.SetResponse(testing::TCannedResponse::Bytes(BytesToString(locallink::EncryptBody(FKey, AText))));
  }

  // Declaration order is construction order: the root exists before the platform scoped to it.
  testing::TempRoot FRoot;
  testing::ScopedPlatform FPlatform;
  testing::TLogCapture FLog;
  testing::TRecordingHttpServer FService;
  // A fresh key per test, shared by the fake service, the application and the helpers above.
  TBytes FKey = locallink::NewLinkKey();
  TWebServer FServer;
  // Raised by Sealed on every call, including commands built but never sent.
  std::uint64_t FCounter = 0;
};

// Banner ids come back lowercased, elements other than banner are skipped, and the turn wraps to
// the first banner after the last. Loading a new list restarts at its first banner. With no
// banners the answer is an empty string, both before any load and after an empty list.
TEST_F(MainApplicationTest, BannersComeInTurnAndRestartWhenReplaced) {
  EXPECT_EQ(App().GetNextBanner(), "");
  pugi::xml_document document;
  document.load_string("<banners><banner id=\"A\"/><other id=\"X\"/><banner id=\"b\"/><banner id=\"C\"/></banners>");
  App().LoadBanners(document.document_element());
  for (const char* expected : {"a", "b", "c", "a", "b"}) EXPECT_EQ(App().GetNextBanner(), expected);
  document.load_string("<banners><banner id=\"Z\"/><banner id=\"Y\"/></banners>");
  App().LoadBanners(document.document_element());
  EXPECT_EQ(App().GetNextBanner(), "z");
  // Only plain file names are ever opened in the banner folder.
  document.load_string("<banners><banner id=\"../../etc/shadow\"/><banner id=\"a/b\"/><banner id=\"..\"/>"
                       "<banner id=\"ok\"/></banners>");
  // Every id with a path part or ".." is dropped, so only "ok" is left, and the turn keeps
  // returning it.
  App().LoadBanners(document.document_element());
  EXPECT_EQ(App().GetNextBanner(), "ok");
  EXPECT_EQ(App().GetNextBanner(), "ok");
  document.load_string("<banners/>");
  App().LoadBanners(document.document_element());
  EXPECT_EQ(App().GetNextBanner(), "");
}

// Setting the status it already has does nothing and logs nothing. SetLockedAnyway applies it
// again and logs the queue line. The half-locked state swallows all keys and clicks with the cover
// hidden. Locked shows the cover, hides the taskbar and gives a normal keyboard with a free mouse.
TEST_F(MainApplicationTest, LockStatusAppliesOnlyChangesUnlessForced) {
  App().SetLocked(lsHalflocked);
  EXPECT_EQ(Locker().KeyboardFilter(), TKeyboardFilter::AllKeys);
  EXPECT_TRUE(Locker().MouseFilter());
  EXPECT_FALSE(Locker().LockFormShown());
  FLog.Clear();
  App().SetLocked(lsHalflocked);
  EXPECT_FALSE(FLog.AnyStartsWith("Lock status changed"));
  EXPECT_FALSE(FLog.AnyStartsWith("message queue length"));
  // Forcing always logs the queue length and whether the lock must continue, even with nothing
  // changed.
  App().SetLockedAnyway(lsHalflocked);
  EXPECT_TRUE(FLog.Has("message queue length 0, NeedToContinueLock False"));

  App().SetLocked(lsLocked);
  EXPECT_TRUE(Locker().LockFormShown());
  EXPECT_FALSE(Locker().TaskbarShown());
  EXPECT_EQ(Locker().KeyboardFilter(), TKeyboardFilter::Normal);
  EXPECT_FALSE(Locker().MouseFilter());
  EXPECT_TRUE(FLog.Has("Lock status changed. New value - lsLocked"));

  // From locked to half-locked: the desktop shows again, every key and click is swallowed.
  App().SetLocked(lsHalflocked);
  EXPECT_FALSE(Locker().LockFormShown());
  EXPECT_TRUE(Locker().TaskbarShown());
  EXPECT_EQ(Locker().KeyboardFilter(), TKeyboardFilter::AllKeys);
  EXPECT_TRUE(Locker().MouseFilter());
}

// Each flag setter checks the related mode first and may drop the value, with or without a log
// line, and then re-applies the screen.
TEST_F(MainApplicationTest, LoginFlagsFollowTheirRules) {
  // Without custom authentication the login status is dropped.
  App().SetCustomUserLogginned(true);
  EXPECT_FALSE(App().CustomUserLogginned());

  // Session limit off: the check flag is dropped without a word.
  App().SetSLUserChecked(true);
  EXPECT_FALSE(App().SLUserChecked());
  EXPECT_FALSE(FLog.AnyStartsWith("New SLUserChecked Value"));

  // With the session limit on, an unchecked user covers the screen and the change is logged.
  // Checking the user uncovers it again.
  App().SetEnableSessionLimit(true);
  App().SetSLUserChecked(false);
  EXPECT_TRUE(FLog.Has("New SLUserChecked Value False"));
  EXPECT_TRUE(Locker().LockFormShown());
  App().SetSLUserChecked(true);
  EXPECT_TRUE(App().SLUserChecked());
  EXPECT_FALSE(Locker().LockFormShown());

  // With custom authentication, session-limit changes are not this module's.
  App().SetCustomAuthentificationEnabled(true);
  FLog.Clear();
  // Under custom authentication the call is ignored: the earlier true stays, and no log line
  // appears.
  App().SetSLUserChecked(false);
  EXPECT_TRUE(App().SLUserChecked());
  EXPECT_FALSE(FLog.AnyStartsWith("New SLUserChecked Value"));

  // Nobody logged in through the login form: unlocking keeps the screen covered,
  // only the mouse goes free.
  App().SetCustomUserLogginned(false);
  EXPECT_TRUE(Locker().LockFormShown());
  // Passing through half-locked to unlocked still leaves the cover up, because the missing login
  // keeps it there. Only the keyboard and mouse filters change.
  App().SetLocked(lsHalflocked);
  App().SetLocked(lsUnlocked);
  EXPECT_TRUE(Locker().LockFormShown());
  EXPECT_EQ(Locker().KeyboardFilter(), TKeyboardFilter::Normal);
  EXPECT_FALSE(Locker().MouseFilter());
  // The login alone then uncovers the unlocked desktop and turns the keyboard filter off.
  App().SetCustomUserLogginned(true);
  EXPECT_FALSE(Locker().LockFormShown());
  EXPECT_EQ(Locker().KeyboardFilter(), TKeyboardFilter::Off);
}

// Booleans are read from "true", "-1" and "0" alike, and lock status 2 maps to lsLocked. Custom
// authentication comes from custom_auth, and banner ids are lowercased as in LoadBanners. With no
// ui_switches element the handler receives no switches.
TEST_F(MainApplicationTest, InitialStateFromTheService) {
  AnswerStatus(
      "<response key=\"1\"><hostname>LAB-09</hostname><lock_status>2</lock_status><login_status>true</login_status>"
      "<custom_auth>-1</custom_auth><enable_sl>false</enable_sl><sl_user_checked>0</sl_user_checked>"
      "<settings><room_name>R2</room_name><banner_timeout>25000</banner_timeout></settings>"
      "<banners><banner id=\"Q\"/></banners></response>");
  std::vector<locallink::TUISwitch> switches;
  App().SetSwitchesHandler([&](const auto& ASwitches) { switches = ASwitches; });
  ASSERT_TRUE(App().DoRequestInitialState());
  EXPECT_EQ(App().Hostname(), "LAB-09");
  EXPECT_EQ(App().Locked(), lsLocked);
  EXPECT_TRUE(App().CustomAuthentificationEnabled());
  EXPECT_TRUE(App().CustomUserLogginned());
  EXPECT_EQ(App().Settings().RoomName(), "R2");
  EXPECT_EQ(App().Settings().BannerTimeout(), 25000);
  EXPECT_EQ(App().GetNextBanner(), "q");
  EXPECT_TRUE(switches.empty());
  // The expected log text is matched exactly as written.
  EXPECT_TRUE(FLog.Has("Do reguest to service: request initial state"));

  // The request is decrypted with the same key. It carries port 0 because no server is listening,
  // and the configured session id.
  pugi::xml_document request;
  request.load_string(locallink::DecryptBody(FKey, FService.LastRequest().Body).c_str());
  EXPECT_EQ(request.child("command").child("port").text().as_int(), 0);  // no server listening
  EXPECT_EQ(request.child("command").child("session_id").text().as_uint(), kSessionId);
}

// Without hostname, the host name comes from the settings' workstation_name. "TRUE" and "-1" both
// read as true. The ui_switches element is passed to the handler as name/value pairs.
TEST_F(MainApplicationTest, InitialStateWithoutOptionalParts) {
  // No custom_auth, no hostname: the host name comes from the settings.
  AnswerStatus(
      "<response><settings><workstation_name>LAB-11</workstation_name></settings><banners/>"
      "<lock_status>1</lock_status><login_status>0</login_status><enable_sl>TRUE</enable_sl>"
      "<sl_user_checked>-1</sl_user_checked><ui_switches><switch name=\"loglevel\">3</switch></ui_switches>"
      "</response>");
  std::vector<locallink::TUISwitch> switches;
  App().SetSwitchesHandler([&](const auto& ASwitches) { switches = ASwitches; });
  ASSERT_TRUE(App().DoRequestInitialState());
  EXPECT_EQ(App().Hostname(), "LAB-11");
  EXPECT_EQ(App().Locked(), lsHalflocked);
  EXPECT_TRUE(App().EnableSessionLimit());
  EXPECT_TRUE(App().SLUserChecked());
  ASSERT_EQ(switches.size(), 1u);
  EXPECT_EQ(switches[0].Value, "3");
}

// Content faults each make the request fail with the "Request Initial State failed - " line: a
// missing required element, a lock status outside its range or not a number, or text that is not
// XML. Each case replaces the canned answer and clears the log first.
TEST_F(MainApplicationTest, InitialStateFailures) {
  struct Case {
    const char* what;
    std::string answer;
  };
  const std::string tail = "<login_status>0</login_status><enable_sl>0</enable_sl>";
  const Case cases[] = {
      {"no sl_user_checked", "<response><settings/><banners/><lock_status>0</lock_status>" + tail + "</response>"},
      {"no settings",
       "<response><banners/><lock_status>0</lock_status>" + tail + "<sl_user_checked>0</sl_user_checked></response>"},
      {"lock status out of range", "<response><settings/><banners/><lock_status>7</lock_status>" + tail +
                                       "<sl_user_checked>0</sl_user_checked></response>"},
      {"lock status not a number", "<response><settings/><banners/><lock_status>lsLocked</lock_status>" + tail +
                                       "<sl_user_checked>0</sl_user_checked></response>"},
      {"not XML", "lock_status=2"},
  };
  for (const Case& c : cases) {
    AnswerStatus(c.answer);
    FLog.Clear();
    EXPECT_FALSE(App().DoRequestInitialState()) << c.what;
    EXPECT_TRUE(FLog.AnyStartsWith("Request Initial State failed - ")) << c.what;
  }

  // An answer under another key, and no service at all.
  FService.SetResponse(
      testing::TCannedResponse::Bytes(BytesToString(locallink::EncryptBody(locallink::NewLinkKey(), "<response/>"))));
  FLog.Clear();
  EXPECT_FALSE(App().DoRequestInitialState());
  EXPECT_TRUE(FLog.AnyStartsWith("Request to service failed "));
  FService.SetResponse(testing::TCannedResponse::WithAction(testing::TCannedResponse::TAction::Reset));
  FLog.Clear();
  EXPECT_FALSE(App().DoRequestInitialState());
  EXPECT_TRUE(FLog.AnyStartsWith("Request to service failed "));
}

// DoCheckLogin writes only the fields the answer carries. ErrorMessage is not in this answer, so
// the value set beforehand survives. show_la "-1" reads as true, and SessionLimit reads -1 with no
// such element present.
TEST_F(MainApplicationTest, LoginRequestsCarryWhatTheServiceChecks) {
  AnswerStatus(
      "<response><user_id>u1</user_id><succ_auth>true</succ_auth><result_code>3</result_code>"
      "<show_la>-1</show_la><la>Be nice</la></response>");
  TAuthResult result;
  result.ErrorMessage = "kept";
  ASSERT_TRUE(App().DoCheckLogin("alice", "pw", result, {{"room", "R1"}}, false));
  EXPECT_EQ(result.UserID, "u1");
  EXPECT_TRUE(result.SuccessServerAuth);
  EXPECT_EQ(result.ResultCode, 3);
  EXPECT_EQ(result.ErrorMessage, "kept");
  EXPECT_EQ(result.SessionLimit, -1);
  EXPECT_TRUE(result.ShowLicenseAgreement);
  EXPECT_EQ(result.LicenseAgreement, "Be nice");

  // Admin unlock reads result, outcome and wait from attributes of the response. The request
  // carries the password as an element and the session id as an attribute.
  AnswerStatus("<response result=\"false\" outcome=\"paused\" wait=\"7\"/>");
  EXPECT_EQ(App().DoAdminUnlock("s3cret"), (locallink::TUnlockOutcome{locallink::TUnlockVerdict::Paused, 7}));
  EXPECT_NE(locallink::DecryptBody(FKey, FService.LastRequest().Body).find("<password>s3cret</password>"),
            std::string::npos);
  EXPECT_NE(locallink::DecryptBody(FKey, FService.LastRequest().Body).find("session_id=\"4\""), std::string::npos);
  // The password is never logged.
  for (const std::string& line : FLog.Lines()) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

// Sending the same status twice answers true both times but logs only one change. An unknown
// status name answers false and leaves the status as it was.
TEST_F(MainApplicationTest, CommandsAnswerAsTheServiceExpects) {
  EXPECT_EQ(Send(locallink::SetLockStatusCommand(lsHalflocked, 1)), "true");
  EXPECT_EQ(Send(locallink::SetLockStatusCommand(lsHalflocked, 2)), "true");
  EXPECT_EQ(FLog.Count("Lock status changed. New value - lsHalflocked"), 1);
  EXPECT_TRUE(FLog.Has("UI Web-server set lock status result lsHalflocked"));
  EXPECT_EQ(Send("<command name=\"set_lock_status\" key=\"1\"><lock_status>lsOpen</lock_status></command>"), "false");
  EXPECT_EQ(App().Locked(), lsHalflocked);

  std::vector<locallink::TUISwitch> switches;
  App().SetSwitchesHandler([&](const auto& ASwitches) { switches = ASwitches; });
  // A settings command updates the settings and hands its switches to the handler.
  EXPECT_EQ(Send(locallink::SetSettingsCommand("<settings><room_name>R5</room_name></settings>",
                                               {{"MaxFileLogSize", "3"}}, 5)),
            "true");
  EXPECT_EQ(App().Settings().RoomName(), "R5");
  ASSERT_EQ(switches.size(), 1u);
  EXPECT_EQ(switches[0].Name, "MaxFileLogSize");

  App().SetCustomAuthentificationEnabled(true);
  EXPECT_EQ(Send(locallink::SetLoginStatusCommand(true, 6)), "true");
  EXPECT_TRUE(App().CustomUserLogginned());
  // The boolean text is read regardless of case, so "FALSE" logs the user out.
  EXPECT_EQ(Send("<command name=\"set_login_status\" key=\"1\"><set_login_status>FALSE</set_login_status></command>"),
            "true");
  EXPECT_FALSE(App().CustomUserLogginned());

  pugi::xml_document banners;
  banners.load_string("<banners><banner id=\"B1\"/></banners>");
  // This command answers "false" but still loads the banners, so the answer is not taken as a sign
  // of failure here.
  EXPECT_EQ(Send(locallink::SendBannersCommand(banners.document_element())), "false");
  EXPECT_EQ(App().GetNextBanner(), "b1");
  EXPECT_EQ(Send("<command name=\"reboot_now\"/>"), "false");
  EXPECT_TRUE(FLog.Has("Unknown command reboot_now"));
}

// Bodies refused before any command is read log "Command refused: ". These are empty, truncated,
// plain, encrypted but unsealed, sealed under another key, and over-large ones. Sealed bodies
// whose content cannot be handled log the other prefix. Afterwards nothing has moved: the status
// is unlocked and there is no cover.
TEST_F(MainApplicationTest, BadBodiesAnswerFalseAndChangeNothing) {
  struct Case {
    const char* what;
    std::string body;
  };
  constexpr const char* kRefused = "Command refused: ";
  constexpr const char* kBad = "Can not decrypt and handle request ";
  struct LoggedCase {
    Case body;
    const char* log;
  };
  // Built only to be cut short, so it uses up counter 1 without ever being sent whole.
  const std::string good = Sealed(locallink::SetLockStatusCommand(lsLocked, 1));
  const LoggedCase cases[] = {
      {{"empty", ""}, kRefused},
      {{"truncated", good.substr(0, good.size() - 3)}, kRefused},
      {{"plain XML", locallink::SetLockStatusCommand(lsLocked, 1)}, kRefused},
      {{"unsealed", BytesToString(locallink::EncryptBody(FKey, locallink::SetLockStatusCommand(lsLocked, 1)))},
       kRefused},
      {{"other key", Sealed(locallink::SetLockStatusCommand(lsLocked, 1), locallink::NewLinkKey())}, kRefused},
      {{"not XML", Sealed("set_lock_status lsLocked")}, kBad},
      {{"missing child", Sealed("<command name=\"set_lock_status\"/>")}, kBad},
      {{"bad boolean",
        Sealed("<command name=\"set_sl_user_checked\"><set_sl_user_checked>maybe</set_sl_user_checked></command>")},
       kBad},
      {{"huge", std::string(2 * 1024 * 1024, 'x')}, kRefused},
  };
  for (const LoggedCase& c : cases) {
    FLog.Clear();
    EXPECT_EQ(SendBody(c.body.body), "false") << c.body.what;
    EXPECT_TRUE(FLog.AnyStartsWith(c.log)) << c.body.what;
  }
  EXPECT_EQ(App().Locked(), lsUnlocked);
  EXPECT_FALSE(Locker().LockFormShown());
}

// Messages queue in arrival order, and the first one is shown on the cover while the rest wait. An
// unreadable expiry such as "soon" still queues the message. A numeric expiry is logged as a
// calendar date and time, and zero as the start of that count.
TEST_F(MainApplicationTest, EmergencyMessagesQueueAndGo) {
  EXPECT_EQ(Send(locallink::CancelMessageCommand("a")), "false");  // nothing queued

  EXPECT_EQ(Send(locallink::SendMessageCommand("Alpha", "T", 0, "a")), "true");
  EXPECT_EQ(Send(locallink::SendMessageCommand("Bravo", "T", 45000.5, "b")), "true");
  EXPECT_EQ(Send("<command name=\"send_message\"><message>Charlie</message><title>T</title>"
                 "<expires>soon</expires></command>"),
            "true");
  EXPECT_TRUE(FLog.Has("UI Web-server Command: show emergency message Alpha with title T"));
  EXPECT_TRUE(FLog.Has("Expires - 15.03.2023 12:00:00"));
  EXPECT_TRUE(FLog.Has("Expires - 30.12.1899 00:00:00"));
  EXPECT_EQ(Locker().MessageCount(), 3u);
  EXPECT_TRUE(Locker().LockFormShown());
  EXPECT_TRUE(Locker().MessageFormShown());
  EXPECT_EQ(App().GetLastEmergencyMessage()->Message(), "Alpha");

  // An empty id answers true and removes nothing; a waiting message goes by its id.
  EXPECT_EQ(Send(locallink::CancelMessageCommand("")), "true");
  EXPECT_EQ(Locker().MessageCount(), 3u);
  EXPECT_EQ(Send(locallink::CancelMessageCommand("b")), "true");
  EXPECT_EQ(Locker().MessageCount(), 2u);
  EXPECT_EQ(App().GetLastEmergencyMessage()->Message(), "Alpha");

  // The one on screen goes by its id; the next follows, the screen stays covered.
  EXPECT_EQ(Send(locallink::CancelMessageCommand("a")), "true");
  ASSERT_EQ(Locker().MessageCount(), 1u);
  EXPECT_EQ(App().GetLastEmergencyMessage()->Message(), "Charlie");
  EXPECT_TRUE(Locker().LockFormShown());

  // Acknowledging the last one uncovers the unlocked desktop.
  Locker().AcknowledgeMessage();
  EXPECT_EQ(Locker().MessageCount(), 0u);
  EXPECT_FALSE(Locker().MessageFormShown());
  EXPECT_FALSE(Locker().LockFormShown());
  EXPECT_EQ(Locker().KeyboardFilter(), TKeyboardFilter::Off);
}

// The unlock command is accepted, but the cover and hidden taskbar stay while the message is
// queued. They change only once it is acknowledged.
TEST_F(MainApplicationTest, LockStatusHoldsWhileAMessageIsQueued) {
  App().SetLocked(lsLocked);
  EXPECT_EQ(Send(locallink::SendMessageCommand("Alpha", "T", 0, "")), "true");
  EXPECT_EQ(Send(locallink::SetLockStatusCommand(lsUnlocked, 1)), "true");
  EXPECT_TRUE(Locker().LockFormShown());
  EXPECT_FALSE(Locker().TaskbarShown());
  Locker().AcknowledgeMessage();
  EXPECT_FALSE(Locker().LockFormShown());
  EXPECT_TRUE(Locker().TaskbarShown());
}

// HandleRequest only builds the answer. The service call lives in the AfterAnswer callback, so the
// caller can send the answer before the session is logged off. The request names this session's
// own id, and no file is written under sim.
TEST_F(MainApplicationTest, LogoutAnswersFirstThenAsksTheServiceToLogOffItsOwnSession) {
  App().StartupComplete();
  const std::size_t before = FService.RequestCount();
  const TWebAnswer answer =
      FServer.HandleRequest(Sealed(locallink::LogoutCommand(3)));
  pugi::xml_document document;
  document.load_string(locallink::DecryptBody(FKey, answer.Body).c_str());
  EXPECT_STREQ(document.child("response").attribute("result").value(), "true");
  EXPECT_EQ(FService.RequestCount(), before);  // nothing before the answer is out
  ASSERT_TRUE(answer.AfterAnswer);
  answer.AfterAnswer();
  ASSERT_EQ(FService.RequestCount(), before + 1);
  const std::string request = locallink::DecryptBody(FKey, FService.LastRequest().Body);
  EXPECT_NE(request.find("name=\"logoff_session\""), std::string::npos) << request;
  EXPECT_NE(request.find("session_id=\"4\""), std::string::npos) << request;
  EXPECT_FALSE(FRoot.Exists("sim/actions.jsonl"));
  EXPECT_TRUE(FLog.Has("SessionId 00000004"));
}

// The screenshot command gets an empty body rather than an encrypted response, and its parameters
// are logged with booleans written as True or False.
TEST_F(MainApplicationTest, ScreenshotIsAnsweredUnencrypted) {
  App().StartupComplete();
  const TWebAnswer answer = FServer.HandleRequest(Sealed(locallink::GetScreenshotCommand(640, 480, true, "x", 1)));
  EXPECT_TRUE(answer.Body.empty());
  EXPECT_TRUE(FLog.Has("Screenshot params width - 640, height - 480, system resolution True, stamp - x"));
}

}  // namespace
}  // namespace kestrum
