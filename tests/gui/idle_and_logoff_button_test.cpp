// The session's own ways out, end to end: the station service on the sim
// platform and the real StationDesk on a display of its own. The logoff button
// sits where the settings put it and, confirmed, has the service log the
// session off; an idle session sees its countdown and is logged off by the
// service at the end of the inactivity time.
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
constexpr const char* kButton = "Click Here to Logoff";
constexpr const char* kCountdown = "Idle Session Timeout";
constexpr const char* kDeskLog = "var/lib/Kestrum Inc/Kestrum Guard/Logs/stationdesk.log";

class IdleAndLogoffButtonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TXvfb::Available()) GTEST_SKIP() << "Xvfb is not installed";
    FXvfb = std::make_unique<TXvfb>();
    ASSERT_FALSE(FXvfb->Display().empty()) << "Xvfb did not start";
  }

  // An unlocked station whose lab server sends these settings.
  void Begin(const json& ASettings) {
    json scenario = testing::LockScenario("unlocked");
    for (const auto& [name, value] : ASettings.items()) scenario["settings"][name] = value;
    const auto environment = testing::DeskSessionEnvironment(FRoot, FXvfb->Display(), "lab");
    FLab = std::make_unique<LabServer>(FRoot, kPassword, scenario);
    FStation = std::make_unique<Station>(FRoot, FLab->GuardContextUrl(), kPassword, R"({"computer_name": "LAB-07"})",
                                         environment);
  }

  std::string Logs() const { return FStation->Log() + FRoot.ReadFile(kDeskLog); }
  // A key typed into the question, with the input focus on it.
  void Answer(const std::string& AKey) {
    FXvfb->Run("xdotool windowfocus --sync " + FXvfb->WindowNamed("Kestrum System") + " key " + AKey);
  }
  bool LoggedOff() const {
    for (const json& action : SimActions(FRoot, "logoff")) {
      if (action.value("session", -1) == 2) return true;
    }
    return false;
  }

  TempRoot FRoot;
  std::unique_ptr<TXvfb> FXvfb;
  std::unique_ptr<LabServer> FLab;
  std::unique_ptr<Station> FStation;
};

TEST_F(IdleAndLogoffButtonTest, TheLogoffButtonSitsWhereTheSettingsSayAndLogsTheSessionOffOnceConfirmed) {
  Begin({{"chtl", {{"enabled", "all"}, {"hPos", "left"}, {"vPos", "top"}, {"width", "160"}, {"color", "#00FF00"}}}});
  ASSERT_TRUE(WaitUntil([&] { return !FXvfb->WindowNamed(kButton).empty(); }, 30s)) << Logs();
  const std::string button = FXvfb->WindowNamed(kButton);
  const std::string geometry = FXvfb->Run("xdotool getwindowgeometry " + button);
  EXPECT_NE(geometry.find("Position: 25,55"), std::string::npos) << geometry;
  EXPECT_NE(geometry.find("Geometry: 160x22"), std::string::npos) << geometry;

  // "No" leaves the session alone.
  FXvfb->Run("xdotool mousemove --window " + button + " 10 10 click 1");
  ASSERT_TRUE(WaitUntil([&] { return !FXvfb->WindowNamed("Kestrum System").empty(); }, 10s)) << Logs();
  Answer("Escape");
  ASSERT_TRUE(WaitUntil([&] { return FXvfb->WindowNamed("Kestrum System").empty(); }, 10s)) << Logs();
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(LoggedOff());

  FXvfb->Run("xdotool mousemove --window " + button + " 10 10 click 1");
  ASSERT_TRUE(WaitUntil([&] { return !FXvfb->WindowNamed("Kestrum System").empty(); }, 10s)) << Logs();
  Answer("Return");
  EXPECT_TRUE(WaitUntil([&] { return LoggedOff(); }, 10s)) << Logs();
}

TEST_F(IdleAndLogoffButtonTest, AnIdleSessionSeesItsCountdownAndIsLoggedOffByTheService) {
  // Two minutes of inactivity, the countdown after the first.
  Begin({{"inactivity_time", "2"}, {"logoff_warning_time", "1"}, {"idle_timeout_action", 1501}});
  ASSERT_TRUE(WaitUntil([&] { return !FXvfb->WindowNamed(kCountdown).empty(); }, 90s)) << Logs();
  EXPECT_FALSE(LoggedOff()) << "logged off before the inactivity time ended";
  EXPECT_NE(Logs().find("Kestrum will log off"), std::string::npos);
  ASSERT_TRUE(WaitUntil([&] { return LoggedOff(); }, 90s)) << Logs();
  EXPECT_NE(Logs().find("It is making logoff because of there is inactivity"), std::string::npos) << Logs();
  EXPECT_TRUE(WaitUntil([&] { return FXvfb->WindowNamed(kCountdown).empty(); }, 10s));
}

}  // namespace
}  // namespace kestrum
