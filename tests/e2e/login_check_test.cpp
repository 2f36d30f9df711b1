// The user check of a logon through the real executables on the simulated
// station: with session limits on, the lab server decides whether the user
// who signed on may work; a refused user is shown the server's reason and
// logged off, an allowed one gets the screen.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "tests/support/lab_fixture.h"
#include "tests/support/sim_actions.h"

namespace kestrum {
namespace {

using nlohmann::json;
using std::chrono::seconds;
using testing::LabServer;
using testing::Station;
using testing::TempRoot;
using testing::WaitUntil;

constexpr const char* kPassword = "lab secret";
constexpr const char* kDeskLog = "var/lib/Kestrum Inc/Kestrum Guard/Logs/stationdesk.log";

json CheckScenario(const std::string& ACheckAnswer) {
  json scenario = testing::LockScenario("unlocked");
  scenario["sl_settings"] = {{"enable_session_limit", true}};
  scenario["check_user_answer"] = ACheckAnswer;
  return scenario;
}

std::vector<json> Logoffs(const TempRoot& root) {
  std::vector<json> logoffs;
  std::istringstream in(root.ReadFile("sim/actions.jsonl"));
  for (std::string line; std::getline(in, line);) {
    const json action = json::parse(line, nullptr, false);
    if (action.is_object() && action.value("action", "") == "logoff") logoffs.push_back(action);
  }
  return logoffs;
}

class LoginCheckTest : public ::testing::Test {
 protected:
  void Begin(const std::string& ACheckAnswer) {
    FLab = std::make_unique<LabServer>(FRoot, kPassword, CheckScenario(ACheckAnswer));
    // The station has had the server's session-limit settings since before it started.
    testing::WriteStationSettings(FRoot, FLab->GuardContextUrl(), kPassword, testing::FreeLocalPort(), true);
    FStation = std::make_unique<Station>(FRoot, FLab->GuardContextUrl(), kPassword, R"({"computer_name": "LAB-07"})",
                                         std::map<std::string, std::string>{{"QT_QPA_PLATFORM", "offscreen"}});
    ASSERT_TRUE(FStation->WaitForLog("All launching has finished", seconds(15))) << FStation->Log();
    FRoot.WriteFile("sim/sessions.json.tmp", R"([{"id": 2, "domain": "LAB", "user": "alice", "state": "active"}])");
    std::filesystem::rename(FRoot / "sim/sessions.json.tmp", FRoot / "sim/sessions.json");
  }
  std::string DeskLog() const { return FRoot.ReadFile(kDeskLog); }
  // The check-user requests the lab server decrypted.
  std::string CheckRequests() const {
    std::string text;
    for (const auto& line : FLab->Lines("check_user")) text += line.value("request", "") + "\n";
    return text;
  }

  TempRoot FRoot;
  std::unique_ptr<LabServer> FLab;
  std::unique_ptr<Station> FStation;
};

TEST_F(LoginCheckTest, ARefusedUserSeesTheServersReasonAndIsLoggedOff) {
  Begin("<answer><can_login>false</can_login><error_message>You have no booking now</error_message></answer>");
  ASSERT_TRUE(WaitUntil([&] { return !Logoffs(FRoot).empty(); }, seconds(40))) << FStation->Log() << DeskLog();
  EXPECT_NE(CheckRequests().find("<username>alice</username><domain>LAB</domain><isadmin>false</isadmin>"),
            std::string::npos)
      << CheckRequests();
  // The reason was on the user's screen before the logoff.
  EXPECT_NE(DeskLog().find("show emergency message You have no booking now"), std::string::npos)
      << FStation->Log() << DeskLog();
  const auto logoffs = Logoffs(FRoot);
  ASSERT_EQ(logoffs.size(), 1u);
  EXPECT_EQ(logoffs[0].value("session", 0), 2);
  // The server never heard of a user it refused.
  for (const auto& line : FLab->Log()) {
    EXPECT_EQ(line.value("request", "").find("<user_name>alice</user_name>"), std::string::npos) << line.dump();
  }
}

TEST_F(LoginCheckTest, AnAllowedUserGetsTheScreenAndIsReported) {
  Begin("<answer><can_login>true</can_login></answer>");
  ASSERT_TRUE(WaitUntil([&] { return DeskLog().find("New SLUserChecked Value True") != std::string::npos; },
                        seconds(30)))
      << FStation->Log() << DeskLog();
  EXPECT_TRUE(FLab->WaitFor(
      [](const json& l) { return l.value("request", "").find("<user_name>alice</user_name>") != std::string::npos; },
      seconds(15)))
      << FStation->Log();
  EXPECT_TRUE(Logoffs(FRoot).empty());
}

// A user already signed on when the service starts is checked as soon as the
// first exchange has brought the connection password, never before with none.
TEST_F(LoginCheckTest, ASessionFoundAtTheStartIsCheckedOnceThePasswordHasCome) {
  FLab = std::make_unique<LabServer>(FRoot, kPassword, CheckScenario("<answer><can_login>true</can_login></answer>"));
  testing::WriteStationSettings(FRoot, FLab->GuardContextUrl(), kPassword, testing::FreeLocalPort(), true);
  FRoot.WriteFile("sim/sessions.json", R"([{"id": 2, "domain": "LAB", "user": "alice", "state": "active"}])");
  FStation = std::make_unique<Station>(FRoot, FLab->GuardContextUrl(), kPassword, R"({"computer_name": "LAB-07"})",
                                       std::map<std::string, std::string>{{"QT_QPA_PLATFORM", "offscreen"}});
  ASSERT_TRUE(WaitUntil([&] { return DeskLog().find("New SLUserChecked Value True") != std::string::npos; },
                        seconds(30)))
      << FStation->Log() << DeskLog();
  const auto checks = FLab->Lines("check_user");
  ASSERT_FALSE(checks.empty());
  for (const auto& check : checks) EXPECT_FALSE(check.contains("error")) << check.dump();
}

// The lab server grants two minutes with a warning one minute before the end:
// the countdown shows at once, the warning and its countdown a minute later,
// and the session is logged off when the time is up, on the real clock.
TEST_F(LoginCheckTest, AGrantedLimitWarnsAndLogsTheSessionOffOnTime) {
  Begin("<answer><can_login>true</can_login><session_limit>2</session_limit><alert_interval>1</alert_interval>"
        "</answer>");
  const auto launches = [&](const std::string& AProgram) {
    std::vector<json> found;
    for (const auto& launch : testing::SimActions(FRoot, "launch")) {
      if (launch.value("program", "").ends_with("/" + AProgram)) found.push_back(launch);
    }
    return found;
  };
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil([&] { return !launches("slnotifier").empty(); }, seconds(30))) << FStation->Log();
  EXPECT_EQ(launches("slnotifier")[0]["args"], json::array({"115"}));
  EXPECT_EQ(launches("slnotifier")[0].value("session", 0), 2);
  ASSERT_TRUE(WaitUntil([&] { return launches("slnotifier").size() >= 2; }, seconds(90))) << FStation->Log();
  EXPECT_EQ(launches("slnotifier")[1]["args"], json::array({"60"}));
  // The warning goes through the messenger's own thread: it may follow the countdown.
  EXPECT_TRUE(WaitUntil([&] { return !launches("stationnotice").empty(); }, seconds(10)))
      << "the warning" << FStation->Log();
  EXPECT_TRUE(Logoffs(FRoot).empty()) << "a minute early";
  ASSERT_TRUE(WaitUntil([&] { return !Logoffs(FRoot).empty(); }, seconds(90))) << FStation->Log();
  EXPECT_GE(std::chrono::steady_clock::now() - started, seconds(100));
  EXPECT_EQ(Logoffs(FRoot)[0].value("session", 0), 2);
}

}  // namespace
}  // namespace kestrum
