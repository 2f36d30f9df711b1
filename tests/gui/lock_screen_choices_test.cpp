// What the unlock form offers on a locked station, end to end: the station
// service on the sim platform, labsim as the lab server and the real StationDesk
// on a display of its own. An instructor starts a class through the lab server
// (a wrong faculty ID leaves the station locked, the right one unlocks it), and
// the shutdown page's choice reaches the power facility through the service.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "tests/support/desk_display.h"
#include "tests/support/lab_fixture.h"
#include "tests/support/sim_actions.h"
#include "tests/support/xvfb.h"

namespace kestrum {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::LabServer;
using testing::SimActions;
using testing::Station;
using testing::TempRoot;
using testing::TXvfb;
using testing::WaitUntil;

constexpr const char* kPassword = "lab secret";
constexpr const char* kCover = "Workstation is locked";
constexpr const char* kStartClass = "Start Class";
const std::string kUnlockForm = std::string("Unlock Workstation - Kestrum Guard ") + KESTRUM_VERSION;
constexpr const char* kDeskLog = "var/lib/Kestrum Inc/Kestrum Guard/Logs/stationdesk.log";

class LockScreenChoicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TXvfb::Available()) GTEST_SKIP() << "Xvfb is not installed";
    FXvfb = std::make_unique<TXvfb>();
    ASSERT_FALSE(FXvfb->Display().empty()) << "Xvfb did not start";
  }

  // A station locked by the lab server, with these key-store values.
  void Begin(const json& AScenario, const std::string& AKeyStoreValues) {
    const auto environment = testing::DeskSessionEnvironment(FRoot, FXvfb->Display(), "alice");
    FLab = std::make_unique<LabServer>(FRoot, kPassword, AScenario);
    FStation = std::make_unique<Station>(FRoot, FLab->GuardContextUrl(), kPassword, R"({"computer_name": "LAB-07"})",
                                         environment, AKeyStoreValues);
    ASSERT_TRUE(Shows(kCover)) << Logs();
  }

  std::string Logs() const { return FStation->Log() + FRoot.ReadFile(kDeskLog); }
  bool Shows(const std::string& AName) {
    return WaitUntil([&] { return !FXvfb->WindowNamed(AName).empty(); }, 20s);
  }
  void ClickCover() { FXvfb->Run("xdotool mousemove --window " + FXvfb->WindowNamed(kCover) + " 20 20 click 1"); }
  void Type(const std::string& AText) { FXvfb->Run("xdotool type --delay 20 '" + AText + "'"); }
  void Key(const std::string& AKey) { FXvfb->Run("xdotool key " + AKey); }

  TempRoot FRoot;
  std::unique_ptr<TXvfb> FXvfb;
  std::unique_ptr<LabServer> FLab;
  std::unique_ptr<Station> FStation;
};

TEST_F(LockScreenChoicesTest, AnInstructorStartsAClassThroughTheLabServerAndTheStationUnlocks) {
  json scenario = testing::LockScenario("locked");
  scenario["classes"] = {{"state", "normal"}, {"faculty_ids", json::array({"4711"})}};
  Begin(scenario, "\"InstructorDashboard\"=\"1\"\n");

  ClickCover();
  ASSERT_TRUE(Shows(kStartClass)) << Logs();
  ASSERT_TRUE(FLab->WaitFor([](const json& l) { return l.value("command", "") == "get_state"; }, 10s));
  // A faculty ID the lab server does not know: its message, and the cover stays.
  std::this_thread::sleep_for(500ms);
  Type("1234");
  Key("Tab");
  Type("7");
  Key("Return");
  ASSERT_TRUE(Shows("Invalid Faculty ID")) << Logs();
  EXPECT_FALSE(FXvfb->WindowNamed(kCover).empty());
  EXPECT_EQ(Logs().find("1234"), std::string::npos) << "a faculty ID in a log";

  // The right one: the lab server's next control state unlocks the station.
  Key("ctrl+a");
  Type("4711");
  Key("Return");
  EXPECT_TRUE(FLab->WaitFor(
      [](const json& l) { return l.value("command", "") == "start_class" && !l.contains("error"); }, 10s));
  EXPECT_TRUE(WaitUntil([&] { return FXvfb->WindowNamed(kCover).empty(); }, 30s)) << Logs();
}

TEST_F(LockScreenChoicesTest, TheShutdownPageShutsTheStationDownThroughTheService) {
  Begin(testing::LockScenario("locked"), "");
  ClickCover();
  ASSERT_TRUE(Shows(kUnlockForm)) << Logs();
  // "Shutdown", the form's lower-left button, opens the choice.
  FXvfb->Run("xdotool mousemove --window " + FXvfb->WindowNamed(kUnlockForm) + " 48 242 click 1");
  ASSERT_TRUE(Shows("Shut down Windows")) << Logs();
  Key("Down");  // from "Log off" to "Shut down"
  Key("Return");
  EXPECT_TRUE(WaitUntil([&] { return !SimActions(FRoot, "shutdown").empty(); }, 15s)) << Logs();
  EXPECT_TRUE(SimActions(FRoot, "logoff").empty());
}

}  // namespace
}  // namespace kestrum
