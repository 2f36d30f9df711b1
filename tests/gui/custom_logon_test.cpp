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
#include "tests/support/sim_actions.h"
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
  }

  // The station with the plug-in configured so and these key-store values;
  // ACover: the lock screen covers the session at the start.
  void Begin(const std::string& AConfig = "LocalAdminAutoUnlockScreen = false\n",
             const std::string& AKeyStoreValues = "", bool ACover = true) {
    FRoot.WriteFile("etc/kestrum/authorize.conf", AConfig);
    ::chmod((FRoot / "etc/kestrum/authorize.conf").c_str(), 0640);
    FRoot.WriteFile("sim/sessions.json", json::array({json{{"id", 2},
                                                           {"domain", "LAB"},
                                                           {"user", "lab"},
                                                           {"state", "active"},
                                                           {"display", FXvfb->Display()}}})
                                             .dump());
    if (!FLab) {
      FLab = std::make_unique<LabServer>(FRoot, kPassword, Scenario());
      testing::WriteStationSettings(FRoot, FLab->GuardContextUrl(), kPassword, testing::FreeLocalPort());
    }
    FStation.reset();
    FStation = std::make_unique<Station>(
        FRoot, FLab->GuardContextUrl(), kPassword, R"({"computer_name": "LAB-07"})",
        std::map<std::string, std::string>{{"QT_QPA_PLATFORM", "xcb"}, {"XDG_RUNTIME_DIR", FRoot / "run"}},
        AKeyStoreValues);
    ASSERT_TRUE(FStation->WaitForLog("Custom logon enabled -True", 15s)) << FStation->Log();
    if (ACover) {
      ASSERT_TRUE(WaitUntil([&] { return !FXvfb->WindowNamed(kCover).empty(); }, 30s)) << Logs();
    }
  }

  // Signs alice on through the form and the agreement.
  void SignOnAlice() {
    LogIn("alice", "right horse");
    ASSERT_TRUE(WaitUntil([&] { return Logs().find("License agreement: Be kind") != std::string::npos; }, 10s))
        << Logs();
    std::this_thread::sleep_for(300ms);
    Key("Return");  // Accept
    ASSERT_TRUE(WaitUntil([&] { return FXvfb->WindowNamed(kCover).empty(); }, 10s)) << Logs();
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
  Begin();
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
  Begin();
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

// After a resume from sleep the plug-in may want the custom user signed on
// again: the user is logged out and the lock screen asks for a sign-on.
TEST_F(CustomLogonTest, AResumeLogsTheCustomUserOutWhenThePlugInSaysSo) {
  Begin("LogoutAfterSleepMode = true\n");
  SignOnAlice();
  ASSERT_TRUE(FStation->WaitForLog("login custom user - u-17", 10s)) << FStation->Log();
  FRoot.WriteFile("sim/events.jsonl", "{\"power\": \"resume\"}\n");
  ASSERT_TRUE(FStation->WaitForLog("Logout custom user", 15s)) << FStation->Log();
  EXPECT_TRUE(WaitUntil([&] { return !FXvfb->WindowNamed(kCover).empty(); }, 15s)) << Logs();
  EXPECT_NE(FRoot.ReadFile("sim/eventlog.jsonl").find("Kestrum user was successfully logged out."), std::string::npos);
  // The shared session itself ends, and with it whatever alice left running
  // there to watch the next user's password.
  EXPECT_TRUE(WaitUntil([&] { return !testing::SimActions(FRoot, "logoff").empty(); }, 10s)) << FStation->Log();
  const auto logoffs = testing::SimActions(FRoot, "logoff");
  ASSERT_EQ(logoffs.size(), 1u);
  EXPECT_EQ(logoffs[0].value("session", 0), 2);
}

// The lab server signs a user on by command: not while a custom user is
// there, unless forced; a forced one logs that user out, ends the shared
// session for the next, and signs the new one on.
TEST_F(CustomLogonTest, ARemoteLoginSignsOnOnlyWhenForcedWhileAUserIsThere) {
  Begin();
  SignOnAlice();
  ASSERT_TRUE(FStation->WaitForLog("login custom user - u-17", 10s)) << FStation->Log();
  const auto result = [](const std::string& AAnswer) {
    const auto start = AAnswer.find("<result>");
    return start == std::string::npos ? AAnswer : AAnswer.substr(start + 8, AAnswer.find("</result>") - start - 8);
  };
  EXPECT_EQ(result(FLab->SendCommand("LAB-07", "<command><name>remote_login</name><login>bob</login></command>")),
            "fail");
  EXPECT_TRUE(testing::SimActions(FRoot, "logoff").empty());
  EXPECT_EQ(result(FLab->SendCommand(
                "LAB-07", "<command><name>remote_login</name><login forced=\"true\">bob</login></command>")),
            "success");
  EXPECT_TRUE(FStation->WaitForLog("Logout custom user", 10s)) << FStation->Log();
  EXPECT_TRUE(FStation->WaitForLog("login custom user - bob", 10s)) << FStation->Log();
  const auto logoffs = testing::SimActions(FRoot, "logoff");
  ASSERT_EQ(logoffs.size(), 1u);
  EXPECT_EQ(logoffs[0].value("session", 0), 2);
  // The switch of virtual consoles follows: locked while nobody was signed
  // on, released again for bob.
  EXPECT_TRUE(WaitUntil(
      [&] {
        const auto switches = testing::SimActions(FRoot, "console_switch");
        return switches.size() >= 2 && switches[switches.size() - 2].value("locked", false) &&
               !switches.back().value("locked", true);
      },
      10s))
      << FStation->Log();
  EXPECT_TRUE(FLab->WaitFor(
      [](const json& l) { return l.value("request", "").find("<user_name>bob</user_name>") != std::string::npos; },
      15s))
      << FStation->Log();
}

// An installer's first start without the start-up lock: the station is open,
// both values are gone, and the next start locks for a sign-on again.
TEST_F(CustomLogonTest, TheFirstRunWithoutTheStartUpLockLeavesTheNextStartLocked) {
  Begin("", "\"NoLockAtStartup\"=\"1\"\n\"FirstRun\"=\"1\"\n", false);
  ASSERT_TRUE(WaitUntil([&] { return FRoot.ReadFile(kDeskLog).find("Init result ") != std::string::npos; }, 30s))
      << Logs();
  EXPECT_NE(FRoot.ReadFile(kDeskLog).find("<login_status>true</login_status>"), std::string::npos) << Logs();
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(FXvfb->WindowNamed(kCover).empty()) << Logs();
  const std::string keys = FRoot.ReadFile("etc/kestrum-guard/registry.reg");
  EXPECT_EQ(keys.find("NoLockAtStartup"), std::string::npos) << keys;
  EXPECT_EQ(keys.find("FirstRun"), std::string::npos) << keys;

  Begin();  // the next start, without the values: covered again
}

}  // namespace
}  // namespace kestrum
