// Custom logon end to end: the station service with the shipped authorization
// plug-in, the lab server's web authentication and cached accounts, and the
// real StationDesk on a display of its own. A click on the cover brings up the
// login form; a wrong password stays locked with the server's reason; the right
// one, after the agreement, signs the user on and the cover goes. With the lab
// server down, only a cached account signs on.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "tests/support/lab_fixture.h"
#include "tests/support/xvfb.h"

namespace kestrum {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::LabServer;
using testing::Station;
using testing::TempRoot;
using testing::TXvfb;
using testing::WaitUntil;

constexpr const char* kPassword = "lab secret";
constexpr const char* kCover = "Workstation is locked";
constexpr const char* kLoginForm = "Log On to Kestrum";
constexpr const char* kDeskLog = "var/lib/Kestrum Inc/Kestrum Guard/Logs/stationdesk.log";

json Scenario() {
  json scenario = testing::LockScenario("unlocked");
  scenario["webauth"] = {
      {"accounts", json::array({json{{"name", "alice"},
                                     {"password", "right horse"},
                                     {"user_id", "u-17"},
                                     {"la", "Be kind to the machines."}}})},
      {"refusal_message", "Wrong user name or password"}};
  scenario["more_data"] = {{"dll", false},
                           {"maintenance", {{"enabled", true}, {"user", "maint"}, {"password", "m-pass"}}}};
  return scenario;
}

class CustomLogonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TXvfb::Available()) GTEST_SKIP() << "Xvfb is not installed";
    if (geteuid() != 0) GTEST_SKIP() << "the plug-in is loaded only as root's file";
    FXvfb = std::make_unique<TXvfb>();
    ASSERT_FALSE(FXvfb->Display().empty()) << "Xvfb did not start";
    std::filesystem::create_directories(FRoot / "run");
    std::filesystem::permissions(FRoot / "run", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    // The administrator's enabling: the plug-in copied into the program folder,
    // its configuration root's.
    std::filesystem::create_directories(FRoot / "opt/kestrum");
    std::filesystem::copy_file(std::string(KESTRUM_BINARY_DIR) + "/plugins/libauthorize.so",
                               FRoot / "opt/kestrum/libauthorize.so");
    FRoot.WriteFile("etc/kestrum/authorize.conf", "LocalAdminAutoUnlockScreen = false\n");
    ::chmod((FRoot / "etc/kestrum/authorize.conf").c_str(), 0640);
    FRoot.WriteFile("sim/sessions.json", json::array({json{{"id", 2},
                                                           {"domain", "LAB"},
                                                           {"user", "lab"},
                                                           {"state", "active"},
                                                           {"display", FXvfb->Display()}}})
                                             .dump());
    FLab = std::make_unique<LabServer>(FRoot, kPassword, Scenario());
    testing::WriteStationSettings(FRoot, FLab->GuardContextUrl(), kPassword, testing::FreeLocalPort());
    FStation = std::make_unique<Station>(
        FRoot, FLab->GuardContextUrl(), kPassword, R"({"computer_name": "LAB-07"})",
        std::map<std::string, std::string>{{"QT_QPA_PLATFORM", "xcb"}, {"XDG_RUNTIME_DIR", FRoot / "run"}},
        // The cached accounts are fetched at once.
        "\"CPRefreshInterval\"=\"1000\"");
    ASSERT_TRUE(FStation->WaitForLog("Custom logon enabled -True", 15s)) << FStation->Log();
    ASSERT_TRUE(WaitUntil([&] { return !FXvfb->WindowNamed(kCover).empty(); }, 30s)) << Logs();
  }

  std::string Logs() const { return FStation->Log() + FRoot.ReadFile(kDeskLog); }
  bool Shows(const std::string& AName) {
    return WaitUntil([&] { return !FXvfb->WindowNamed(AName).empty(); }, 10s);
  }
  void Key(const std::string& AKey) { FXvfb->Run("xdotool key " + AKey); }
  void LogIn(const std::string& AUser, const std::string& APassword) {
    FXvfb->Run("xdotool mousemove --window " + FXvfb->WindowNamed(kCover) + " 20 20 click 1");
    ASSERT_TRUE(Shows(kLoginForm)) << Logs();
    FXvfb->Run("xdotool type --delay 20 '" + AUser + "'");
    Key("Tab");
    FXvfb->Run("xdotool type --delay 20 '" + APassword + "'");
    Key("Return");
  }
  int Requests(const std::string& AKind) const { return static_cast<int>(FLab->Lines(AKind).size()); }

  TempRoot FRoot;
  std::unique_ptr<TXvfb> FXvfb;
  std::unique_ptr<LabServer> FLab;
  std::unique_ptr<Station> FStation;
};

TEST_F(CustomLogonTest, TheLabServerSignsTheUserOnThroughTheLoginFormAfterTheAgreement) {
  LogIn("alice", "wrong horse");
  ASSERT_TRUE(Shows("Wrong user name or password")) << Logs();
  EXPECT_FALSE(FXvfb->WindowNamed(kCover).empty());
  EXPECT_EQ(Logs().find("wrong horse"), std::string::npos) << "a password in a log";

  Key("Escape");
  LogIn("alice", "right horse");
  ASSERT_TRUE(WaitUntil([&] { return Logs().find("License agreement: Be kind") != std::string::npos; }, 10s))
      << Logs();
  std::this_thread::sleep_for(300ms);
  Key("Return");  // Accept
  ASSERT_TRUE(WaitUntil([&] { return FXvfb->WindowNamed(kCover).empty(); }, 10s)) << Logs();
  // The service signed the server's user on, and the lab server hears of it.
  ASSERT_TRUE(FStation->WaitForLog("login custom user - u-17", 10s)) << FStation->Log();
  EXPECT_TRUE(FLab->WaitFor(
      [](const json& l) { return l.value("request", "").find("<user_name>u-17</user_name>") != std::string::npos; },
      15s))
      << FStation->Log();
  EXPECT_NE(FRoot.ReadFile("sim/eventlog.jsonl").find("Kestrum user was successfully logged on."), std::string::npos);
  EXPECT_EQ(Logs().find("right horse"), std::string::npos) << "a password in a log";
}

TEST_F(CustomLogonTest, WithTheLabServerDownOnlyACachedAccountSignsOn) {
  ASSERT_TRUE(WaitUntil([&] { return FRoot.Exists("var/lib/Kestrum Inc/Kestrum Guard/more.data"); }, 15s))
      << FStation->Log();
  FLab->Stop();
  LogIn("maint", "not it");
  ASSERT_TRUE(Shows("Can not connect to Kestrum server")) << Logs();
  EXPECT_FALSE(FXvfb->WindowNamed(kCover).empty());

  Key("Escape");
  LogIn("maint", "m-pass");
  ASSERT_TRUE(WaitUntil([&] { return FXvfb->WindowNamed(kCover).empty(); }, 10s)) << Logs();
  EXPECT_TRUE(FStation->WaitForLog("login custom user - maint", 10s)) << FStation->Log();
}

}  // namespace
}  // namespace kestrum
