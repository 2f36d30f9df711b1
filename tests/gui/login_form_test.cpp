// The login dialog of custom logon on a display of its own (Xvfb): StationDesk
// against a stand-in service that answers "check_login" as the test says, with
// the keyboard and mouse of xdotool.
#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/crypto.h"
#include "common/local_link.h"
#include "tests/support/child_process.h"
#include "tests/support/desk_display.h"
#include "tests/support/lab_fixture.h"
#include "tests/support/recording_http_server.h"
#include "tests/support/sim_actions.h"
#include "tests/support/temp_root.h"
#include "tests/support/xvfb.h"

namespace kestrum {
namespace {

using namespace std::chrono_literals;
using testing::WaitUntil;

constexpr std::uint32_t kSessionId = 9;
constexpr const char* kCover = "Workstation is locked";
constexpr const char* kLoginForm = "Log On to Kestrum";

// A request as the service received it.
struct TAsked {
  std::string Name;
  std::string Text;
};

class LoginFormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::TXvfb::Available()) GTEST_SKIP() << "Xvfb is not installed";
    FXvfb = std::make_unique<testing::TXvfb>();
    ASSERT_FALSE(FXvfb->Display().empty()) << "Xvfb did not start";
    // Custom logon in force, nobody logged in: the cover holds an unlocked station.
    FStatus.Hostname = "LAB-07";
    FStatus.LockStatus = lsUnlocked;
    FStatus.CustomAuth = true;
    FStatus.LoginStatus = false;
    FStatus.SettingsXml = "<settings><room_name>R1</room_name></settings>";
    FService.SetHandler([this](const testing::TRecordedRequest& ARequest) { return Answer(ARequest); });
  }

  testing::TCannedResponse Answer(const testing::TRecordedRequest& ARequest) {
    const std::string text = locallink::DecryptBody(FKey, ARequest.Body);
    pugi::xml_document document;
    document.load_string(text.c_str());
    const std::string name = document.document_element().attribute("name").value();
    std::string answer = "<response result=\"true\"/>";
    std::chrono::milliseconds delay{0};
    {
      std::lock_guard lock(FLock);
      FAsked.push_back({name, text});
      if (name == "get_status") answer = locallink::StatusAnswer(FStatus, 1);
      if (name == "check_login") {
        answer = FCheckAnswer;
        delay = FCheckDelay;
      }
    }
    std::this_thread::sleep_for(delay);
    return testing::TCannedResponse::Bytes(BytesToString(locallink::EncryptBody(FKey, answer)));
  }

  void StartDesk(int AIdleSeconds = 0) {
    auto environment = testing::DeskEnvironment(FRoot, FXvfb->Display());
    if (AIdleSeconds > 0) environment["KESTRUM_LOGIN_IDLE_SECONDS"] = std::to_string(AIdleSeconds);
    FDesk = std::make_unique<testing::ChildProcess>(
        testing::BuiltProgram("stationdesk"),
        std::vector<std::string>{std::to_string(FService.Port()), std::to_string(kSessionId)}, environment,
        FRoot / "desk.out", testing::Descriptor3::PipeWith(BytesToString(FKey)));
    ASSERT_TRUE(WaitUntil([&] { return Count("get_status") > 0; }, 30s)) << FDesk->Output();
    ASSERT_TRUE(WaitUntil([&] { return !Window(kCover).empty(); }, 10s)) << DeskLog();
  }

  void AnswerCheck(const std::string& AAnswer, std::chrono::milliseconds ADelay = 0ms) {
    std::lock_guard lock(FLock);
    FCheckAnswer = AAnswer;
    FCheckDelay = ADelay;
  }

  std::vector<TAsked> Asked(const std::string& AName) {
    std::lock_guard lock(FLock);
    std::vector<TAsked> found;
    for (const auto& asked : FAsked) {
      if (asked.Name == AName) found.push_back(asked);
    }
    return found;
  }
  std::size_t Count(const std::string& AName) { return Asked(AName).size(); }
  // A child element's text of the last request so named.
  std::string Element(const std::string& AName, const char* AChild) {
    const auto asked = Asked(AName);
    if (asked.empty()) return "(none)";
    pugi::xml_document document;
    document.load_string(asked.back().Text.c_str());
    return document.document_element().child(AChild).text().get();
  }

  std::string Run(const std::string& ACommand) { return FXvfb->Run(ACommand); }
  std::string Window(const std::string& AName) { return FXvfb->WindowNamed(AName); }
  bool Shows(const std::string& AName) {
    return WaitUntil([&] { return !Window(AName).empty(); }, 5s);
  }
  bool Gone(const std::string& AName) {
    return WaitUntil([&] { return Window(AName).empty(); }, 5s);
  }

  // A click on the cover, away from the middle where the dialog comes.
  void ClickCover() { Run("xdotool mousemove --window " + Window(kCover) + " 20 20 click 1"); }
  void OpenLoginForm() {
    ClickCover();
    ASSERT_TRUE(Shows(kLoginForm)) << DeskLog();
  }
  void Type(const std::string& AText) { Run("xdotool type --delay 20 '" + AText + "'"); }
  void Key(const std::string& AKey) { Run("xdotool key " + AKey); }
  void LogIn(const std::string& AUser, const std::string& APassword) {
    Type(AUser);
    Key("Tab");
    Type(APassword);
    Key("Return");
  }

  std::string DeskLog() { return testing::LogsBelow(FRoot.Path()) + (FDesk ? FDesk->Output() : std::string()); }
  bool Logged(const std::string& ALine) {
    return WaitUntil([&] { return DeskLog().find(ALine) != std::string::npos; }, 5s);
  }

  // A command to StationDesk's command server; true when it answered "true".
  bool Command(const std::string& ACommand) {
    const auto asked = Asked("get_status");
    pugi::xml_document document;
    document.load_string(asked.front().Text.c_str());
    httplib::Client client("127.0.0.1", document.document_element().child("port").text().as_int());
    client.set_read_timeout(10s);
    const auto result = client.Post("/", BytesToString(locallink::SealCommand(FKey, ++FCounter, ACommand)),
                                    std::string(locallink::kContentType));
    return result && locallink::DecryptBody(FKey, result->body).find("result=\"true\"") != std::string::npos;
  }

  testing::TempRoot FRoot;
  std::unique_ptr<testing::TXvfb> FXvfb;
  TBytes FKey = locallink::NewLinkKey();
  std::uint64_t FCounter = 0;  // of the commands sent, as the service counts
  std::mutex FLock;
  locallink::TStatusAnswer FStatus;
  std::string FCheckAnswer = "<response/>";
  std::chrono::milliseconds FCheckDelay{0};
  std::vector<TAsked> FAsked;
  // After what its thread reads, so it ends first.
  testing::TRecordingHttpServer FService;
  std::unique_ptr<testing::ChildProcess> FDesk;
};

const char* kHeld = testing::kInputHeld;
const char* kFree = testing::kInputFree;

TEST_F(LoginFormTest, AClickOnTheCoverShowsTheLoginFormInsideTheGrabsAndAnEmptyNameSendsNothing) {
  StartDesk();
  EXPECT_TRUE(Window(kLoginForm).empty()) << "the form waits for a click";
  OpenLoginForm();
  const std::string children = Run("xwininfo -children -id " + Window(kCover));
  EXPECT_NE(children.find(kLoginForm), std::string::npos) << children;
  EXPECT_TRUE(FXvfb->ProbeSays(KESTRUM_GRAB_PROBE, kHeld, 5s));

  Type("   ");
  Key("Return");
  EXPECT_TRUE(Shows("Please enter user name")) << DeskLog();
  EXPECT_EQ(Count("check_login"), 0u);
}

TEST_F(LoginFormTest, ARefusedCheckShowsTheServicesMessageAndStaysLocked) {
  AnswerCheck("<response><succ_auth>false</succ_auth><error_message>Wrong password for bob</error_message></response>");
  StartDesk();
  OpenLoginForm();
  LogIn("bob", "wrong");
  ASSERT_TRUE(Shows("Wrong password for bob")) << DeskLog();
  EXPECT_EQ(Element("check_login", "username"), "bob");
  EXPECT_EQ(Element("check_login", "password"), "wrong");
  // The service checks the cached accounts itself: the form never vouches.
  EXPECT_EQ(Element("check_login", "ma"), "false");
  EXPECT_FALSE(Window(kCover).empty());
  EXPECT_FALSE(Window(kLoginForm).empty());
  EXPECT_EQ(Count("process_login"), 0u);
  EXPECT_TRUE(FXvfb->ProbeSays(KESTRUM_GRAB_PROBE, kHeld, 5s));
}

// The name is sent trimmed; Decline leaves the station locked; Accept reports
// the server's user id, not the typed name, and the cover goes.
TEST_F(LoginFormTest, AnAgreementIsDeclinedOrAcceptedAndAcceptReportsTheServersUserId) {
  AnswerCheck(
      "<response><succ_auth>true</succ_auth><result_code>0</result_code><user_id>u-42</user_id>"
      "<show_la>true</show_la><la>Be kind to the machines.</la><session_limit>90</session_limit>"
      "<alert_interval>5</alert_interval><hide_timer>true</hide_timer></response>");
  StartDesk();
  OpenLoginForm();
  LogIn("  alice  ", "secret");
  ASSERT_TRUE(Logged("License agreement: Be kind to the machines.")) << DeskLog();
  EXPECT_EQ(Element("check_login", "username"), "alice");
  Key("Escape");
  EXPECT_TRUE(Gone(kLoginForm));
  EXPECT_FALSE(Window(kCover).empty());
  EXPECT_EQ(Count("process_login"), 0u);

  OpenLoginForm();
  LogIn("alice", "secret");
  ASSERT_TRUE(WaitUntil([&] { return Count("check_login") == 2; }, 5s));
  ASSERT_TRUE(Logged("License agreement")) << DeskLog();
  std::this_thread::sleep_for(300ms);
  Key("Return");
  ASSERT_TRUE(WaitUntil([&] { return Count("process_login") == 1; }, 5s)) << DeskLog();
  EXPECT_EQ(Element("process_login", "username"), "u-42");
  EXPECT_EQ(Element("process_login", "session_limit"), "90");
  EXPECT_EQ(Element("process_login", "alert_interval"), "5");
  EXPECT_TRUE(Gone(kCover)) << DeskLog();
  EXPECT_TRUE(FXvfb->ProbeSays(KESTRUM_GRAB_PROBE, kFree, 5s));
  EXPECT_TRUE(Logged("Post action parameters u-42 alice"));
  EXPECT_TRUE(Logged("function 'DoPostLoginAction' not found"));
}

// Without an agreement nothing more is reported; the server's message comes a
// little later on StationDesk's own message dialog.
TEST_F(LoginFormTest, AnAcceptedCheckWithAMessageShowsItLaterWithoutProcessLogin) {
  AnswerCheck(
      "<response><succ_auth>true</succ_auth><result_code>0</result_code><user_id>u-7</user_id>"
      "<error_message>Your account expires on Friday.</error_message></response>");
  StartDesk();
  OpenLoginForm();
  LogIn("carol", "pw");
  EXPECT_TRUE(Gone(kCover)) << DeskLog();
  ASSERT_TRUE(WaitUntil([&] { return !Window("Kestrum System").empty(); }, 10s)) << DeskLog();
  EXPECT_TRUE(Logged("Show message Title - 'Kestrum System', message - 'Your account expires on Friday.'"));
  EXPECT_EQ(Count("process_login"), 0u);
}

TEST_F(LoginFormTest, TheFormHidesAfterATimeWithoutInputAndTheCoverStays) {
  StartDesk(2);
  OpenLoginForm();
  EXPECT_TRUE(WaitUntil([&] { return Window(kLoginForm).empty(); }, 10s)) << DeskLog();
  EXPECT_FALSE(Window(kCover).empty());
  EXPECT_TRUE(Logged("Login form: hidden after a time without input"));
}

// A slow answer: the GUI goes on (commands are served), the edits take no keys
// and a second Enter starts no second request.
TEST_F(LoginFormTest, WhileACheckRunsTheControlsAreDisabledAndTheGuiGoesOn) {
  AnswerCheck("<response><succ_auth>false</succ_auth><error_message>Try again</error_message></response>", 4s);
  StartDesk();
  OpenLoginForm();
  LogIn("dave", "pw");
  ASSERT_TRUE(Shows("Connecting to the server")) << DeskLog();
  Type("xyz");
  Key("Return");
  EXPECT_TRUE(Command(locallink::SetLockStatusCommand(lsLocked, 1))) << "the GUI thread is blocked";
  ASSERT_TRUE(Shows("Try again")) << DeskLog();
  EXPECT_EQ(Count("check_login"), 1u);

  AnswerCheck("<response><succ_auth>false</succ_auth><error_message>Still wrong</error_message></response>");
  Key("Return");
  ASSERT_TRUE(Shows("Still wrong")) << DeskLog();
  EXPECT_EQ(Count("check_login"), 2u);
  EXPECT_EQ(Element("check_login", "username"), "dave");
  EXPECT_EQ(Element("check_login", "password"), "pw");
}

// The shutdown page: "Log off" only with "EnableLogoffOption" = "1" (then it is
// chosen first, and the service logs the session off); else "Shut down" is,
// which the service carries out too.
TEST_F(LoginFormTest, TheShutdownPageOffersLogOffOnlyWhenTheSwitchSaysSo) {
  struct TCase {
    const char* Switch;
    std::size_t Logoffs;
    std::size_t Shutdowns;
  };
  for (const TCase& c : {TCase{"1", 1, 0}, TCase{"", 0, 1}}) {
    SCOPED_TRACE(std::string("EnableLogoffOption='") + c.Switch + "'");
    FDesk.reset();
    FStatus.UISwitches.clear();
    if (*c.Switch != '\0') FStatus.UISwitches.push_back({"EnableLogoffOption", c.Switch});
    StartDesk();
    OpenLoginForm();
    // The "Shutdown" button, at the bottom right of the form.
    Run("xdotool mousemove --window " + Window(kLoginForm) + " 318 244 click 1");
    ASSERT_TRUE(Shows("Shut down Windows")) << DeskLog();
    Key("Return");
    EXPECT_TRUE(Gone("Shut down Windows"));
    EXPECT_TRUE(WaitUntil(
        [&] {
          return Count("logoff_session") == c.Logoffs && Count("shutdown_station") == c.Shutdowns;
        },
        5s))
        << DeskLog();
    if (c.Shutdowns > 0) {
      EXPECT_EQ(Element("shutdown_station", "action"), "shutdown");
    }
    {
      std::lock_guard lock(FLock);
      FAsked.clear();
    }
  }
}

}  // namespace
}  // namespace kestrum
