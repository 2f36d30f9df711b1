// The unlock and session-limit dialogs of a locked station on a display of
// their own (Xvfb): StationDesk against a stand-in service that answers the
// password checks and the class exchange as the test says, with the keyboard
// and mouse of xdotool.
#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/crypto.h"
#include "common/desk_requests.h"
#include "common/local_link.h"
#include "tests/support/child_process.h"
#include "tests/support/desk_display.h"
#include "tests/support/lab_fixture.h"
#include "tests/support/recording_http_server.h"
#include "tests/support/temp_root.h"
#include "tests/support/xvfb.h"

namespace kestrum {
namespace {

using namespace std::chrono_literals;
using locallink::TClassAnswer;
using locallink::TUnlockOutcome;
using locallink::TUnlockVerdict;
using testing::WaitUntil;

constexpr std::uint32_t kSessionId = 11;
constexpr const char* kCover = "Workstation is locked";
const std::string kUnlockForm = std::string("Unlock Workstation - Kestrum Guard ") + KESTRUM_VERSION;
constexpr const char* kStartClass = "Start Class";
constexpr const char* kShutdownPage = "Shut down Windows";
constexpr const char* kAuthenticating = "Authenticating User Session";
constexpr const char* kInvalid = "Invalid Password or Check Caps Lock";
// The "Shutdown" button at the bottom left of the unlock form, in the form's coordinates.
constexpr const char* kShutdownButtonAt = "48 242";

std::string Text(const pugi::xml_document& ADocument) {
  std::ostringstream text;
  ADocument.save(text, "", pugi::format_raw | pugi::format_no_declaration);
  return text.str();
}

std::string OutcomeAnswer(const TUnlockOutcome& AOutcome) {
  pugi::xml_document document;
  locallink::AppendUnlockOutcome(document.append_child("response"), AOutcome);
  return Text(document);
}

std::string ClassAnswer(const TClassAnswer& AAnswer) {
  pugi::xml_document document;
  locallink::AppendClassAnswer(document.append_child("response"), AAnswer);
  return Text(document);
}

struct TAsked {
  std::string Name;
  std::string Text;
};

class UnlockFormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::TXvfb::Available()) GTEST_SKIP() << "Xvfb is not installed";
    FXvfb = std::make_unique<testing::TXvfb>();
    ASSERT_FALSE(FXvfb->Display().empty()) << "Xvfb did not start";
    // No custom logon, no session limit: a click on the cover brings the unlock form.
    FStatus.Hostname = "LAB-07";
    FStatus.LockStatus = lsLocked;
    FStatus.LoginStatus = true;
    FStatus.SLUserChecked = true;
    FStatus.SettingsXml = "<settings><room_name>R1</room_name></settings>";
    FService.SetHandler([this](const testing::TRecordedRequest& ARequest) { return Answer(ARequest); });
  }

  testing::TCannedResponse Answer(const testing::TRecordedRequest& ARequest) {
    const std::string text = locallink::DecryptBody(FKey, ARequest.Body);
    pugi::xml_document document;
    document.load_string(text.c_str());
    const pugi::xml_node root = document.document_element();
    std::string name = root.attribute("name").value();
    std::string answer = "<response result=\"true\"/>";
    {
      std::lock_guard lock(FLock);
      if (name == "class_exchange") name += std::string(":") + root.child("exchange").text().get();
      FAsked.push_back({name, text});
      if (name == "get_status") answer = locallink::StatusAnswer(FStatus, 1);
      if (name == "admin_unlock" || name == "unlock_sl") answer = FUnlockAnswer;
      if (name.rfind("class_exchange:", 0) == 0) {
        const auto found = FClassAnswers.find(name.substr(15));
        answer = found != FClassAnswers.end() ? found->second : "<response result=\"false\"/>";
      }
    }
    return testing::TCannedResponse::Bytes(BytesToString(locallink::EncryptBody(FKey, answer)));
  }

  // AIdleSeconds: the dialogs' time without input before they hide (0: as shipped).
  void StartDesk(int AIdleSeconds = 0) {
    auto environment = testing::DeskEnvironment(FRoot, FXvfb->Display());
    if (AIdleSeconds > 0) environment["KESTRUM_LOGIN_IDLE_SECONDS"] = std::to_string(AIdleSeconds);
    FDesk = std::make_unique<testing::ChildProcess>(
        testing::BuiltProgram("stationdesk"),
        std::vector<std::string>{std::to_string(FService.Port()), std::to_string(kSessionId)}, environment,
        FRoot / "desk.out",
        testing::Descriptor3::PipeWith(BytesToString(FKey)));
    ASSERT_TRUE(WaitUntil([&] { return Count("get_status") > 0; }, 30s)) << FDesk->Output();
    ASSERT_TRUE(WaitUntil([&] { return !Window(kCover).empty(); }, 10s)) << DeskLog();
  }

  void AnswerUnlock(const TUnlockOutcome& AOutcome) {
    std::lock_guard lock(FLock);
    FUnlockAnswer = OutcomeAnswer(AOutcome);
  }
  void AnswerClass(const std::string& ACommand, const TClassAnswer& AAnswer) {
    std::lock_guard lock(FLock);
    FClassAnswers[ACommand] = ClassAnswer(AAnswer);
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
  void ClickCover() { Run("xdotool mousemove --window " + Window(kCover) + " 20 20 click 1"); }
  void Click(const std::string& AForm, const std::string& AAt) {
    Run("xdotool mousemove --window " + Window(AForm) + " " + AAt + " click 1");
  }
  void Type(const std::string& AText) { Run("xdotool type --delay 20 '" + AText + "'"); }
  void Key(const std::string& AKey) { Run("xdotool key " + AKey); }
  bool Held() { return FXvfb->ProbeSays(KESTRUM_GRAB_PROBE, testing::kInputHeld, 5s); }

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
  std::uint64_t FCounter = 0;
  std::mutex FLock;
  locallink::TStatusAnswer FStatus;
  std::string FUnlockAnswer = "<response result=\"false\"/>";
  std::map<std::string, std::string> FClassAnswers;
  std::vector<TAsked> FAsked;
  // After what its thread reads, so it ends first.
  testing::TRecordingHttpServer FService;
  std::unique_ptr<testing::ChildProcess> FDesk;
};

// The space bar opens the form (and its blank does not reach the password);
// the service's verdict is shown: wrong, paused, accepted (the form goes, the
// cover waits for the service's lock status).
TEST_F(UnlockFormTest, TheServicesVerdictOnTheAdministratorPasswordIsShown) {
  StartDesk();
  EXPECT_TRUE(Window(kUnlockForm).empty()) << "the form waits for a click";
  Key("space");
  ASSERT_TRUE(Shows(kUnlockForm)) << DeskLog();
  const std::string children = Run("xwininfo -children -id " + Window(kCover));
  EXPECT_NE(children.find(kUnlockForm), std::string::npos) << children;
  EXPECT_TRUE(Held());

  AnswerUnlock({TUnlockVerdict::Wrong, 0});
  Type("bad one");
  Key("Return");
  ASSERT_TRUE(Shows(kInvalid)) << DeskLog();
  EXPECT_EQ(Element("admin_unlock", "password"), "bad one");
  EXPECT_FALSE(Window(kCover).empty());

  // A change of the password clears the line.
  Type("x");
  EXPECT_TRUE(Gone(kInvalid));
  AnswerUnlock({TUnlockVerdict::Paused, 42});
  Key("Return");
  ASSERT_TRUE(Shows("Too many wrong passwords: try again in 42 s")) << DeskLog();
  EXPECT_EQ(Count("admin_unlock"), 2u);

  // No verdict (the service did not understand): the user may try again.
  {
    std::lock_guard lock(FLock);
    FUnlockAnswer = "<response result=\"false\"/>";
  }
  Key("Return");
  EXPECT_TRUE(Logged("Administrator unlock: the service gave no verdict")) << DeskLog();
  EXPECT_FALSE(Window(kUnlockForm).empty());

  AnswerUnlock({TUnlockVerdict::Accepted, 0});
  Key("Return");
  EXPECT_TRUE(Gone(kUnlockForm)) << DeskLog();
  EXPECT_EQ(Count("admin_unlock"), 4u);
  // Only the service unlocks.
  EXPECT_FALSE(Window(kCover).empty());
  EXPECT_TRUE(Held());

  // Esc hides the form; the service's unlock takes the cover away.
  ClickCover();
  ASSERT_TRUE(Shows(kUnlockForm));
  Key("Escape");
  EXPECT_TRUE(Gone(kUnlockForm));
  ClickCover();
  ASSERT_TRUE(Shows(kUnlockForm));
  EXPECT_TRUE(Command(locallink::SetLockStatusCommand(lsUnlocked, 1)));
  EXPECT_TRUE(Gone(kCover)) << DeskLog();
  EXPECT_TRUE(Gone(kUnlockForm));
}

TEST_F(UnlockFormTest, TheFormHidesAfterATimeWithoutInputAndTheCoverStays) {
  StartDesk(2);
  ClickCover();
  ASSERT_TRUE(Shows(kUnlockForm)) << DeskLog();
  EXPECT_TRUE(WaitUntil([&] { return Window(kUnlockForm).empty(); }, 10s)) << DeskLog();
  EXPECT_FALSE(Window(kCover).empty());
  EXPECT_TRUE(Logged("Unlock form: hidden after a time without input"));
}

// "HideShutdownButton" = "1": no "Shutdown" (nor the start-class page's
// "Restart") to press; without it "Shutdown" opens the choice, whose action the
// service carries out for the lock form.
TEST_F(UnlockFormTest, HideShutdownButtonLeavesNoWayToShutDown) {
  for (const char* hide : {"1", "0"}) {
    SCOPED_TRACE(std::string("HideShutdownButton=") + hide);
    FDesk.reset();
    {
      std::lock_guard lock(FLock);
      FAsked.clear();
    }
    FStatus.UISwitches = {{"HideShutdownButton", hide}, {"InstructorDashboard", "1"}};
    AnswerClass("get_state", TClassAnswer{true, true, std::string("normal"), {}, false, ""});
    StartDesk();
    ClickCover();
    ASSERT_TRUE(Shows(kStartClass)) << DeskLog();
    ASSERT_TRUE(WaitUntil([&] { return Count("class_exchange:get_state") > 0; }, 5s));
    std::this_thread::sleep_for(500ms);
    Click(kStartClass, kShutdownButtonAt);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(Count("shutdown_station"), *hide == '1' ? 0u : 1u) << DeskLog();
    if (*hide == '0') {
      EXPECT_EQ(Element("shutdown_station", "reason"), "lock");
      EXPECT_EQ(Element("shutdown_station", "action"), "restart");
    }

    // The administrator's page of an unavailable instructor station.
    Key("Escape");
    ASSERT_TRUE(Gone(kStartClass));
    AnswerClass("get_state", TClassAnswer{true, true, std::string("unavailable"), {}, false, ""});
    ClickCover();
    ASSERT_TRUE(Shows(kUnlockForm)) << DeskLog();
    Click(kUnlockForm, kShutdownButtonAt);
    if (*hide == '1') {
      std::this_thread::sleep_for(1s);
      EXPECT_TRUE(Window(kShutdownPage).empty());
      EXPECT_FALSE(Window(kUnlockForm).empty());
      continue;
    }
    ASSERT_TRUE(Shows(kShutdownPage)) << DeskLog();
    Key("Down");  // "Shut down"
    Key("Return");
    EXPECT_TRUE(Gone(kShutdownPage));
    ASSERT_TRUE(WaitUntil([&] { return Count("shutdown_station") == 2; }, 5s)) << DeskLog();
    EXPECT_EQ(Element("shutdown_station", "reason"), "lock");
    EXPECT_EQ(Element("shutdown_station", "action"), "shutdown");
  }
}

// An instructor's station with an anonymous class: the faculty list, used with
// the keyboard and the mouse, keeps the lock's grabs; the checks come before
// any request; the lab server's error is shown.
TEST_F(UnlockFormTest, TheFacultyListStartsAClassInsideTheGrabs) {
  FStatus.UISwitches = {{"InstructorDashboard", "1"}};
  AnswerClass("get_state",
              TClassAnswer{true, true, std::string("anon_class"), {{3, "Ada Lovelace"}, {9, "Alan Turing"}}, false, ""});
  AnswerClass("start_class", TClassAnswer{true, true, std::nullopt, {}, true, "No class in this room now"});
  StartDesk();
  ClickCover();
  ASSERT_TRUE(Shows(kStartClass)) << DeskLog();
  ASSERT_TRUE(WaitUntil([&] { return Count("class_exchange:get_state") == 1; }, 5s));
  ASSERT_TRUE(Gone("Connecting to the server. Please wait...")) << DeskLog();

  // "-- Select One --" is chosen first.
  Key("Return");
  ASSERT_TRUE(Shows("Please select Faculty ID")) << DeskLog();
  // A click on the list (its second entry), and the arrow key to the third.
  Click(kStartClass, "200 135");
  Key("Down");
  EXPECT_TRUE(Held()) << "the list took the input from the lock";
  Key("Tab");
  Type("x1a3");  // only the digits reach the hour
  Key("Return");
  ASSERT_TRUE(Shows("You must enter hours in the range 1..12")) << DeskLog();
  EXPECT_EQ(Count("class_exchange:start_class"), 0u);
  // The hour's text is selected with the error: typed over.
  Type("1");
  Key("Return");
  ASSERT_TRUE(Shows("No class in this room now")) << DeskLog();
  EXPECT_EQ(Element("class_exchange:start_class", "ssn"), "9");
  EXPECT_EQ(Element("class_exchange:start_class", "start_hour"), "1");
  EXPECT_EQ(Element("class_exchange:start_class", "start_minute"), "0");
  EXPECT_EQ(Element("class_exchange:start_class", "anonymous"), "true");
  EXPECT_FALSE(Window(kCover).empty());
  EXPECT_TRUE(Held());
}

// A class in progress: the instructor's unlock and the end of the class go to
// the service; no answer from it is the server error.
TEST_F(UnlockFormTest, AClassInProgressIsUnlockedOrEndedThroughTheService) {
  FStatus.UISwitches = {{"InstructorDashboard", "1"}};
  AnswerClass("get_state", TClassAnswer{true, true, std::string("locked_by_instructor"), {}, false, ""});
  StartDesk();
  ClickCover();
  ASSERT_TRUE(WaitUntil([&] { return Count("class_exchange:get_state") == 1; }, 10s)) << DeskLog();
  ASSERT_TRUE(Shows(kUnlockForm)) << DeskLog();
  Type("   ");
  Key("Return");
  ASSERT_TRUE(Shows("Please enter Faculty ID")) << DeskLog();
  Type("F-17");
  Key("Return");
  // The stand-in has no answer for it: the relay counts as refused.
  ASSERT_TRUE(Shows("Internal Kestrum server error")) << DeskLog();
  // The blanks were selected with the error and typed over.
  EXPECT_EQ(Element("class_exchange:unlock_instructor", "ssn"), "F-17");

  AnswerClass("end_class", TClassAnswer{true, true, std::nullopt, {}, false, ""});
  // "End Class", under the faculty ID.
  Click(kUnlockForm, "206 137");
  EXPECT_TRUE(Gone(kUnlockForm)) << DeskLog();
  EXPECT_EQ(Count("class_exchange:end_class"), 1u);
  EXPECT_FALSE(Window(kCover).empty());
}

// The session-limit form comes with the cover; a wrong password is shown; the
// form goes within a second or two of the service's confirmation.
TEST_F(UnlockFormTest, TheSessionLimitFormComesWithTheCoverAndGoesWhenTheCheckPassed) {
  FStatus.LockStatus = lsUnlocked;
  FStatus.EnableSL = true;
  FStatus.SLUserChecked = false;
  StartDesk();
  ASSERT_TRUE(Shows(kAuthenticating)) << DeskLog();
  EXPECT_TRUE(Held());
  Key("Return");  // "Manual Unlock"
  AnswerUnlock({TUnlockVerdict::Wrong, 0});
  std::this_thread::sleep_for(300ms);
  Type("nope");
  Key("Return");
  ASSERT_TRUE(Shows(kInvalid)) << DeskLog();
  EXPECT_EQ(Element("unlock_sl", "password"), "nope");
  EXPECT_EQ(Count("admin_unlock"), 0u);

  EXPECT_TRUE(Command(locallink::SetSLUserCheckedCommand(true, 1)));
  EXPECT_TRUE(WaitUntil([&] { return Window(kAuthenticating).empty(); }, 3s)) << DeskLog();
  EXPECT_TRUE(Gone(kCover));
}

}  // namespace
}  // namespace kestrum
