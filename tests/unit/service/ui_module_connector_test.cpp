// The UI-module connector: starting StationDesk with a key of its own, ending
// it, and commands that reach only the UI module of the addressed session.
#include "service/localserver/ui_module_connector.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "common/local_link.h"
#include "common/settings.h"
#include "common/utils.h"
#include "service/sessions/user_session.h"
#include "tests/support/fake_desk.h"
#include "tests/support/log_capture.h"
#include "tests/support/sim_actions.h"
#include "tests/support/recording_http_server.h"
#include "tests/support/temp_root.h"

namespace kestrum {
namespace {

using testing::FakeDesk;
using testing::ScopedPlatform;
using testing::TCannedResponse;
using testing::TempRoot;
using testing::TLogCapture;
using testing::TRecordingHttpServer;


// Sessions 2 and 3 have no client host, and session 4 belongs to bob on PC-31. Make builds the
// connector under test and can be called again to replace it.
class ConnectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root.WriteFile("sim/sessions.json", R"([
      {"id": 2, "domain": "LAB", "user": "alice", "state": "active"},
      {"id": 3, "domain": "LAB", "user": "carol", "state": "active"},
      {"id": 4, "domain": "LAB", "user": "bob", "client_host": "PC-31", "state": "active"}])");
  }

  // The sessions list is created only for multi-session stations; otherwise the context gets
  // whatever sessions holds, which is null on the first call.
  void Make(bool AMultiSession) {
    if (AMultiSession) sessions = std::make_unique<TUserSessionsList>(stTerminalServer);
    TUIModuleConnectorContext context;
    context.Sessions = sessions.get();
    context.SupportMultipleSessions = AMultiSession;
    context.ProgramPath = program;
    context.LogFolder = root / "logs/";
    // The fixed listener port 18087 comes back as the first launch argument.
    context.ListenerPort = [] { return 18087; };
    // This loglevel switch later appears in the set_settings command.
    context.UISwitches = [] { return std::vector<locallink::TUISwitch>{{"loglevel", "6"}}; };
    context.PortWait = std::chrono::milliseconds(1);
    context.ConnectTimeout = std::chrono::milliseconds(1000);
    context.ReadTimeout = std::chrono::milliseconds(2000);
    // The std::function is copied here, so serviceListening has to be set before Make; a lambda
    // that captures by reference still sees later changes.
    context.ServiceListening = serviceListening;
    connector = std::make_unique<TUIModuleConnector>(std::move(context));
  }

  // Reads the simulated actions of one kind, such as "launch" or "kill", that the platform
  // recorded under the root.
  std::vector<nlohmann::json> Actions(const std::string& AKind) const { return testing::SimActions(root, AKind); }

  TempRoot root;
  ScopedPlatform platform{root};
  // The exact program path is used both as the expected launch target and to tell the service's UI
  // modules apart from other processes.
  const std::string program = root / "opt/kestrum/stationdesk";
  std::unique_ptr<TUserSessionsList> sessions;
  std::unique_ptr<TUIModuleConnector> connector;
  // Empty: the command server counts as listening.
  std::function<bool()> serviceListening;
};

TEST_F(ConnectorTest, ASessionKeepsItsKeyAcrossRestartsUntilItsUIModuleIsStopped) {
  Make(false);
  ASSERT_TRUE(connector->StartApplication(2));
  const auto first = connector->SessionKey(2);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->size(), locallink::kLinkKeySize);
  // A start while the session's UI module runs starts no second one and keeps
  // the key of the one that runs.
  ASSERT_TRUE(connector->StartApplication(2));
  EXPECT_EQ(connector->SessionKey(2), first);
  // Two starts of session 2 produce a single launch.
  EXPECT_EQ(Actions("launch").size(), 1u);
  ASSERT_TRUE(connector->StartApplication(3));
  const auto other = connector->SessionKey(3);
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(*other, *first);
  // Stopping drops the key, so the next start of session 2 gets a different one.
  connector->StopUIModule(2);
  EXPECT_FALSE(connector->SessionKey(2).has_value());
  ASSERT_TRUE(connector->StartApplication(2));
  const auto second = connector->SessionKey(2);
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*first, *second);

  const auto launches = Actions("launch");
  ASSERT_EQ(launches.size(), 3u);
  EXPECT_EQ(launches[0]["program"], program);
  EXPECT_EQ(launches[0]["session"], 2);
  // The arguments are only the listener port and the session id; the key is not passed on the
  // command line.
  EXPECT_EQ(launches[0]["args"], (nlohmann::json{"18087", "2"}));
  const std::string dump = root.ReadFile("sim/actions.jsonl");
  // Neither key may appear in the recorded actions, whether as raw bytes or in Base64.
  for (const auto& key : {*first, *second}) {
    EXPECT_EQ(dump.find(BytesToString(key)), std::string::npos);
    EXPECT_EQ(dump.find(TBase64::EncodeBase64(key)), std::string::npos);
  }
}

TEST_F(ConnectorTest, LogFilePerSessionOnlyOnMultiSessionStations) {
  Make(false);
  // A single-session station shares one log file, while a multi-session station puts the session
  // id before the extension.
  EXPECT_EQ(connector->LogFileName(7), root / "logs/stationdesk.log");
  Make(true);
  EXPECT_EQ(connector->LogFileName(7), root / "logs/stationdesk.7.log");
}

TEST_F(ConnectorTest, LoginLogoffAndLostUIModule) {
  Make(false);
  connector->UserLogin(2, true);
  EXPECT_TRUE(connector->InteractiveUserPresent());
  EXPECT_TRUE(connector->AppStarted());
  EXPECT_EQ(connector->SessionId(), 2u);
  // The one started at the logon still runs: nothing more is started.
  connector->LostUIModule();
  EXPECT_EQ(Actions("launch").size(), 1u);
  connector->StopUIModule(2);
  connector->LostUIModule();
  // Once that module is stopped, LostUIModule restarts it, which makes the second launch.
  EXPECT_EQ(Actions("launch").size(), 2u);

  // After the logoff no session is wanted any more, so a lost module is not restarted.
  connector->UserLogoff(true);
  EXPECT_FALSE(connector->InteractiveUserPresent());
  EXPECT_EQ(connector->SessionId(), 0u);
  connector->StopUIModule(2);
  connector->LostUIModule();
  EXPECT_EQ(Actions("launch").size(), 2u);

  // A logon of a session with a remote host keeps the console's presence.
  connector->UserLogin(4, false);
  EXPECT_FALSE(connector->InteractiveUserPresent());
}

// The UI module's log is handed to the session's user: a new user starts with a
// fresh one, a restart of the same user's UI module keeps it.
TEST_F(ConnectorTest, EachNewUserGetsAFreshLog) {
  Make(false);
  // The name is taken on the single-session connector; the last line checks it is still the shared
  // file.
  const std::string log = connector->LogFileName(2);
  root.WriteFile("logs/stationdesk.log", "alice's lines\n");
  // The logon of a new user removes the earlier lines from the log.
  connector->UserLogin(2, true);
  EXPECT_EQ(root.ReadFile("logs/stationdesk.log").find("alice's lines"), std::string::npos);
  root.WriteFile("logs/stationdesk.log", "bob's lines\n");
  // A restart of the same user's module keeps what is already in the log.
  connector->LostUIModule();
  EXPECT_NE(root.ReadFile("logs/stationdesk.log").find("bob's lines"), std::string::npos);

  Make(true);
  root.WriteFile("logs/stationdesk.4.log", "carol's lines\n");
  // On a multi-session station a start for a new user clears that session's own log file.
  ASSERT_TRUE(connector->StartForNewUser(4));
  EXPECT_EQ(root.ReadFile("logs/stationdesk.4.log").find("carol's lines"), std::string::npos);
  EXPECT_EQ(log, root / "logs/stationdesk.log");
}

TEST_F(ConnectorTest, NoUIModuleIsStartedWhileTheCommandServerDoesNotListen) {
  std::atomic<bool> listening{false};
  // The lambda captures listening by reference, so switching it after Make changes what the
  // connector sees.
  serviceListening = [&] { return listening.load(); };
  for (const bool multiSession : {false, true}) {
    SCOPED_TRACE(multiSession ? "multi-session" : "single session");
    // Removing the action record makes the launch counts start from zero in each iteration.
    std::filesystem::remove(root / "sim/actions.jsonl");
    listening = false;
    Make(multiSession);
    // The logon, the monitor's restart of a lost one, a start for a session.
    connector->UserLogin(2, true);
    connector->LostUIModule();
    EXPECT_FALSE(connector->StartApplication(3));
    EXPECT_TRUE(Actions("launch").empty());
    EXPECT_FALSE(connector->SessionKey(2).has_value());
    EXPECT_TRUE(connector->AppStarted());  // still wanted: the monitor starts it later

    listening = true;
    // Only session 2, wanted since its logon, is launched; the refused start for session 3 was not
    // remembered.
    connector->LostUIModule();
    const auto launches = Actions("launch");
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0]["session"], 2);
  }
}

TEST_F(ConnectorTest, ACommandIsEncryptedWithTheSessionsKeyAndReachesItsUIModule) {
  Make(false);
  connector->UserLogin(2, true);
  // The fake desk can only decrypt what is encrypted with session 2's key.
  FakeDesk desk(*connector->SessionKey(2));
  // The port is accepted because the logon made session 2 the console's session.
  ASSERT_TRUE(connector->RecordUIModulePort(2, desk.Port()));
  EXPECT_TRUE(connector->DoCommandSetLocked(lsHalflocked, ""));
  ASSERT_EQ(desk.Count(), 1u);
  const auto request = desk.Server().LastRequest();
  EXPECT_EQ(request.Method, "POST");
  EXPECT_EQ(request.Target, "/");
  EXPECT_EQ(request.Header("Content-Type"), locallink::kContentType);
  // No Authorization header is sent; only encryption with the session key ties the command to its
  // session.
  EXPECT_EQ(request.Header("Authorization"), "");
  const std::string command = desk.Last();
  EXPECT_EQ(command.find("<command name=\"set_lock_status\" key=\""), 0u) << command;
  EXPECT_NE(command.find("<lock_status>lsHalflocked</lock_status>"), std::string::npos) << command;

  EXPECT_TRUE(connector->DoCommandSetLoginStatus(true));
  // The login status true is sent as -1.
  EXPECT_NE(desk.Last().find("<set_login_status>-1</set_login_status>"), std::string::npos);
  EXPECT_TRUE(connector->DoCommandLogout());
  EXPECT_EQ(desk.Last().find("<command name=\"logout\""), 0u);
}

TEST_F(ConnectorTest, ACommandToAPortNoUIModuleOfThatSessionHoldsReachesNobody) {
  Make(true);
  sessions->AddUserSession(2, "LAB\\alice");
  // Carol's session object is kept so the test can later give it alice's port.
  const auto carol = sessions->AddUserSession(3, "LAB\\carol");
  connector->StartApplication(2);
  connector->StartApplication(3);
  FakeDesk alice(*connector->SessionKey(2));
  ASSERT_TRUE(connector->RecordUIModulePort(2, alice.Port()));
  TLogCapture log;

  // Session 3's UI module listens where its socket was bound (here: nobody):
  // nothing reaches session 2's, and the lock is not taken as shown.
  EXPECT_FALSE(connector->DoCommandSetLocked(lsLocked, "", 3));
  EXPECT_EQ(alice.Count(), 0u);
  EXPECT_TRUE(log.AnyContains("did not acknowledge the lock status lsLocked"));
  // A lock command that is not acknowledged is kept as session 3's pending lock status.
  EXPECT_EQ(connector->UnacknowledgedLock(3), lsLocked);

  // A stale port of session 3 now held by session 2's UI module: the command
  // arrives, but only session 3's key opens it, and the answer does not count.
  carol->SetPort(alice.Port());
  EXPECT_FALSE(connector->DoCommandSetLocked(lsLocked, "", 3));
  ASSERT_EQ(alice.Count(), 1u);
  // Last throws because alice's key cannot decrypt a command encrypted with session 3's key.
  EXPECT_THROW(alice.Last(), locallink::ELinkError);
  EXPECT_TRUE(log.AnyContains("the answer does not decrypt"));

  // No entry for the session at all.
  EXPECT_FALSE(connector->DoCommandSetLocked(lsLocked, "", 9));
  EXPECT_FALSE(connector->DoCommandSetLocked(lsLocked, "NO-SUCH-HOST"));
  EXPECT_EQ(alice.Count(), 1u);
}

TEST_F(ConnectorTest, SessionsWithoutClientHostAreAddressedById) {
  Make(true);
  sessions->AddUserSession(2, "LAB\\alice");
  sessions->AddUserSession(3, "LAB\\carol");
  sessions->AddUserSession(4, "LAB\\bob");
  connector->StartApplication(2);
  // Because session 3 is the console user, console commands go to it.
  connector->UserLogin(3, true);  // the console user
  connector->StartApplication(4);
  FakeDesk alice(*connector->SessionKey(2));
  FakeDesk carol(*connector->SessionKey(3));
  FakeDesk bob(*connector->SessionKey(4));
  connector->RecordUIModulePort(2, alice.Port());
  connector->RecordUIModulePort(3, carol.Port());
  connector->RecordUIModulePort(4, bob.Port());

  // Session 3 has no client host, so it is addressed by its id.
  EXPECT_TRUE(connector->DoCommandSetSLUserChecked(true, "", 3));
  EXPECT_EQ(alice.Count(), 0u);
  ASSERT_EQ(carol.Count(), 1u);
  EXPECT_NE(carol.Last().find("set_sl_user_checked"), std::string::npos);

  // The console's commands go to the console user's session, not to the first
  // session that has no client host either.
  EXPECT_TRUE(connector->DoCommandLogout());
  EXPECT_EQ(alice.Count(), 0u);
  EXPECT_EQ(carol.Count(), 2u);

  // A remote session by its host name.
  EXPECT_TRUE(connector->DoCommandSetLocked(lsLocked, "pc-31"));
  EXPECT_EQ(bob.Count(), 1u);

  // Settings and banners go to every session, the settings without the secret.
  TSettings settings;
  // A hash is set so the test can check that no command sent to the desks contains it.
  settings.SetPasswordHash("c3RaaEsxhu5fMOCnPHX=");
  EXPECT_TRUE(connector->DoCommandSetSettings(settings.ToXmlString(true)));
  for (auto* desk : {&alice, &carol, &bob}) {
    const std::string command = desk->Last();
    EXPECT_EQ(command.find("<command name=\"set_settings\""), 0u) << command;
    EXPECT_EQ(command.find("password_hash"), std::string::npos) << command;
    // Every desk's settings command also carries the switch from UISwitches.
    EXPECT_NE(command.find("<switch name=\"loglevel\">6</switch>"), std::string::npos) << command;
  }
  EXPECT_TRUE(connector->DoCommandSendBanners());
  EXPECT_NE(bob.Last().find("<banners"), std::string::npos);
}

TEST_F(ConnectorTest, NothingIsSentToTheConsoleBeforeAnyLogon) {
  Make(false);
  connector->StartApplication(2);
  FakeDesk desk(*connector->SessionKey(2));
  // Before any logon a single-session station has no console session, so the port is refused and
  // the command fails.
  EXPECT_FALSE(connector->RecordUIModulePort(2, desk.Port()));
  EXPECT_FALSE(connector->DoCommandSetLocked(lsLocked, ""));
  EXPECT_EQ(desk.Count(), 0u);
}

TEST_F(ConnectorTest, TransportFailuresAreReportedNotDelivered) {
  Make(false);
  connector->UserLogin(2, true);
  const TBytes key = *connector->SessionKey(2);
  int port = 0;
  {
    TRecordingHttpServer gone;
    port = gone.Port();
  }
  connector->RecordUIModulePort(2, port);
  TLogCapture log;
  EXPECT_FALSE(connector->DoCommandLogout());
  EXPECT_TRUE(log.AnyStartsWith("Request to UI module failed "));

  FakeDesk desk(key);
  connector->RecordUIModulePort(2, desk.Port());
  // A reset connection and an HTTP 500 answer each make the command fail.
  desk.Server().SetResponse(TCannedResponse::WithAction(TCannedResponse::TAction::Reset));
  EXPECT_FALSE(connector->DoCommandLogout());
  TCannedResponse error;
  error.Status = 500;
  desk.Server().SetResponse(error);
  EXPECT_FALSE(connector->DoCommandLogout());
}

TEST_F(ConnectorTest, TheScreenshotComesBackAsItIs) {
  Make(false);
  connector->UserLogin(2, true);
  FakeDesk desk(*connector->SessionKey(2));
  connector->RecordUIModulePort(2, desk.Port());
  // The bytes contain zero bytes, so the length is given explicitly; the screenshot must come back
  // byte for byte.
  const std::string image("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  desk.Server().SetResponse(TCannedResponse::Bytes(image));
  TBytes shot;
  ASSERT_TRUE(connector->DoCommandGetScreenShot(640, 480, shot, "stamp", -1, "", false));
  EXPECT_EQ(BytesToString(shot), image);
  const std::string command = desk.Last();
  EXPECT_NE(command.find("<width>640</width><height>480</height>"), std::string::npos) << command;
  EXPECT_NE(command.find("<stamp>stamp</stamp>"), std::string::npos) << command;
}

TEST_F(ConnectorTest, StopEndsOnlyTheUIModuleBesideTheService) {
  nlohmann::json processes = nlohmann::json::array();
  // 501 and 502 are the program in sessions 2 and 3; 503 runs a copy at another path, and 504's
  // path only begins with the program path.
  processes.push_back({{"pid", 501}, {"start", 11}, {"session", 2}, {"user", "alice"}, {"path", program}});
  processes.push_back({{"pid", 502}, {"start", 12}, {"session", 3}, {"user", "carol"}, {"path", program}});
  processes.push_back(
      {{"pid", 503}, {"start", 13}, {"session", 2}, {"user", "alice"}, {"path", root / "home/alice/stationdesk"}});
  processes.push_back({{"pid", 504}, {"start", 14}, {"session", 2}, {"user", "alice"}, {"path", program + "2"}});
  root.WriteFile("sim/processes.json", processes.dump());
  Make(false);

  connector->StopUIModule(3);
  auto kills = Actions("kill");
  ASSERT_EQ(kills.size(), 1u);
  EXPECT_EQ(kills[0]["pid"], 502);

  // Only one new kill, of 501, is recorded: 503 and 504 are untouched because their paths differ
  // from the program's.
  connector->StopAllUIModules();
  kills = Actions("kill");
  ASSERT_EQ(kills.size(), 2u);
  EXPECT_EQ(kills[1]["pid"], 501);
}

}  // namespace
}  // namespace kestrum
