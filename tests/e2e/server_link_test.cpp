// The station service against the lab-server simulator: registration, the state
// exchange, the server's lock, no-change codes, re-registration, the websocket
// and network outages, all through the real executables.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "tests/support/lab_fixture.h"

namespace kestrum {
namespace {

using nlohmann::json;
using testing::LabServer;
using testing::Station;
using testing::TempRoot;
using std::chrono::seconds;

// Shared by the lab simulator and the station's settings, so registration succeeds.
constexpr const char* kPassword = "lab secret";

// Builds the lab's scenario: lockStatus becomes the server's lock_status and websocket sets
// adv_use_ws. The tests replace the whole scenario with SetScenario to change the server's
// behaviour mid-run.
json Scenario(const std::string& lockStatus = "unlocked", bool websocket = false) {
  return json{{"version", "2.5"},
              {"lock_status", lockStatus},
              {"settings",
               {{"i_am_alive_period", 300},
                {"network_outage_timeout", 1500},
                {"lock_on_network_outage", true},
                {"adv_use_ws", websocket},
                {"ws_timeout", 3000},
                {"room_name", "Room 2"},
                {"login_s_m", "Welcome to the lab"}}}};
}

// A packet counts as a state report when it came over HTTP ("state") or over the websocket
// ("ws_packet") and its request holds the i_am_alive name element. value() yields "" for a missing
// field, so any other line simply fails.
bool IsStatePacket(const json& line) {
  return (line.value("kind", "") == "state" || line.value("kind", "") == "ws_packet") &&
         line.value("request", "").find("<name>i_am_alive</name>") != std::string::npos;
}

// No exchange of the station departs from the wire format.
void ExpectNoViolations(const LabServer& lab) {
  // Checks every line the lab has logged so far; the lab adds "violations" to an exchange that
  // departs from the format.
  for (const auto& line : lab.Log()) {
    EXPECT_FALSE(line.contains("violations")) << line.dump();
  }
}

TEST(ServerLink, RegistersExchangesStateAndAppliesTheServersSettingsAndLock) {
  TempRoot root;
  LabServer lab(root, kPassword, Scenario());
  Station station(root, lab.GuardContextUrl(), kPassword);

  // Registration comes first, then state packets; guard.ini appearing shows the server's settings
  // were written.
  ASSERT_TRUE(lab.WaitFor([](const json& l) { return l.value("kind", "") == "register"; }, seconds(10)))
      << station.Log();
  ASSERT_TRUE(lab.WaitFor(IsStatePacket, seconds(10))) << station.Log();
  // The settings from the server land in the settings file and come back as its echo.
  ASSERT_TRUE(station.WaitForLog("Registering at the server", seconds(1)));
  EXPECT_TRUE(testing::WaitUntil([&] { return root.Exists("var/lib/Kestrum Inc/Kestrum Guard/guard.ini"); }, seconds(5)));

  // The server locks the station; the next packets report it.
  lab.SetScenario(Scenario("locked"));
  EXPECT_TRUE(lab.WaitFor(
      [](const json& l) {
        return IsStatePacket(l) && l.value("request", "").find("<lock_status>locked</lock_status>") != std::string::npos;
      },
      seconds(10)))
      << station.Log();
  // With nothing changing the station sends its no-change code and gets 0xF2.
  EXPECT_TRUE(lab.WaitFor(
      [](const json& l) {
        // The no-change form puts &nochange= in the target URL, and the lab answers it with 0xF2.
        return l.value("kind", "") == "state" && l.value("target", "").find("&nochange=") != std::string::npos &&
               l.value("answer_code", "") == "0xF2";
      },
      seconds(10)))
      << station.Log();
  ExpectNoViolations(lab);

  // Stop has a value only when the process exited in time; the lab must then log turning_off
  // within two seconds.
  ASSERT_TRUE(station.Stop().has_value());
  EXPECT_TRUE(lab.WaitFor([](const json& l) { return l.value("kind", "") == "turning_off"; }, seconds(2)));
  // The server's address is plain http: the journal heard so once, at start, however many rounds followed.
  std::istringstream events(root.ReadFile("sim/eventlog.jsonl"));
  // Counts the matching lines of the simulated event log: exactly one warning, however many
  // exchange rounds ran.
  int warnings = 0;
  for (std::string line; std::getline(events, line);) {
    if (line.find("is plain http: anyone who records one registration") != std::string::npos) ++warnings;
  }
  EXPECT_EQ(warnings, 1) << root.ReadFile("sim/eventlog.jsonl");
  EXPECT_TRUE(station.WaitForLog("is plain http", seconds(1)));
}

TEST(ServerLink, AnAnswerThatCannotBeDecryptedMakesTheStationRegisterAgain) {
  TempRoot root;
  LabServer lab(root, kPassword, Scenario());
  Station station(root, lab.GuardContextUrl(), kPassword);
  ASSERT_TRUE(lab.WaitFor(IsStatePacket, seconds(10))) << station.Log();

  json forced = Scenario();
  // force_codes makes the lab answer state requests with 0xF1, which the station logs as
  // rrDecryptFailed; restoring the scenario must lead to a second register.
  forced["force_codes"] = {{"state", "0xF1"}};
  lab.SetScenario(forced);
  ASSERT_TRUE(station.WaitForLog("Server connection error - rrDecryptFailed", seconds(10))) << station.Log();
  lab.SetScenario(Scenario());
  // At least two register lines: the first at start and one after the failure.
  EXPECT_TRUE(testing::WaitUntil([&] { return lab.Lines("register").size() >= 2; }, seconds(10))) << station.Log();
  EXPECT_TRUE(testing::WaitUntil(
      [&] {
        const auto log = lab.Log();
        // The newest logged line being a state packet shows the exchange resumed after registering
        // again.
        return !log.empty() && IsStatePacket(log.back());
      },
      seconds(10)));
}

// With adv_use_ws set, the station must upgrade to the websocket, send packets over it and then
// send no-change messages.
TEST(ServerLink, WebsocketModeCarriesThePacketsAndTheirAnswers) {
  TempRoot root;
  LabServer lab(root, kPassword, Scenario("unlocked", true));
  Station station(root, lab.GuardContextUrl(), kPassword);
  EXPECT_TRUE(lab.WaitFor([](const json& l) { return l.value("kind", "") == "ws_upgrade"; }, seconds(15)))
      << station.Log();
  EXPECT_TRUE(lab.WaitFor([](const json& l) { return l.value("kind", "") == "ws_packet"; }, seconds(10)))
      << station.Log();
  EXPECT_TRUE(lab.WaitFor([](const json& l) { return l.value("kind", "") == "ws_nochange"; }, seconds(10)))
      << station.Log();
  ExpectNoViolations(lab);
}

TEST(ServerLink, AnOutageLocksTheStationAndTheServersReturnRegistersItAgain) {
  TempRoot root;
  LabServer lab(root, kPassword, Scenario());
  Station station(root, lab.GuardContextUrl(), kPassword);
  ASSERT_TRUE(lab.WaitFor(IsStatePacket, seconds(10))) << station.Log();

  // The scenario has lock_on_network_outage set, so after the outage timeout the station must
  // report the lost connection and lock; Restart must then bring registration and state packets
  // back.
  lab.Stop();
  ASSERT_TRUE(station.WaitForLog("Connection has been lost completely", seconds(15))) << station.Log();
  EXPECT_TRUE(station.WaitForLog("New status=lsLocked", seconds(2))) << station.Log();

  lab.Restart();
  EXPECT_TRUE(lab.WaitFor([](const json& l) { return l.value("kind", "") == "register"; }, seconds(15)))
      << station.Log();
  EXPECT_TRUE(lab.WaitFor(IsStatePacket, seconds(10)));
}

TEST(ServerLink, ALogonReachesTheServerAsAnEvent) {
  TempRoot root;
  LabServer lab(root, kPassword, Scenario());
  Station station(root, lab.GuardContextUrl(), kPassword);
  ASSERT_TRUE(lab.WaitFor(IsStatePacket, seconds(10))) << station.Log();
  root.WriteFile("sim/sessions.json.tmp", R"([{"id": 2, "domain": "LAB", "user": "alice", "state": "active"}])");
  // Writing a temporary file and renaming it keeps the station from reading a half-written session
  // list.
  std::rename((root / "sim/sessions.json.tmp").c_str(), (root / "sim/sessions.json").c_str());
  EXPECT_TRUE(lab.WaitFor(
      [](const json& l) {
        const std::string request = l.value("request", "");
        return IsStatePacket(l) && request.find("state=\"logon\"") != std::string::npos &&
               request.find("<user_name>alice</user_name>") != std::string::npos;
      },
      seconds(10)))
      << station.Log();
  ExpectNoViolations(lab);
}

}  // namespace
}  // namespace kestrum
