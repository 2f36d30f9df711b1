// Which sessions are the station's users, through the real executables on the
// simulated station: a display manager's greeter and an SSH login change nothing
// the lab server sees, StationDesk stays in the user's session, and a remote
// user's disconnect on a session host reports that session's applications as
// stopped.
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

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

json Scenario(const std::string& lockStatus, const json& apps = json()) {
  json scenario = testing::LockScenario(lockStatus);
  if (!apps.is_null()) scenario["apps"] = apps;
  return scenario;
}

void WriteSim(const TempRoot& root, const std::string& name, const json& value) {
  root.WriteFile("sim/" + name + ".tmp", value.dump());
  std::rename((root / ("sim/" + name + ".tmp")).c_str(), (root / ("sim/" + name)).c_str());
}

bool IsStatePacket(const json& line) {
  const std::string kind = line.value("kind", "");
  return kind == "state" || kind == "ws_packet";
}

std::string AllPackets(const LabServer& lab) {
  std::string text;
  for (const auto& line : lab.Log()) {
    if (IsStatePacket(line)) text += line.value("request", "") + "\n";
  }
  return text;
}

const json kGreeter = {{"id", 1}, {"user", "lightdm"}, {"class", "greeter"}, {"type", "x11"}, {"seat", "seat0"}};
const json kAlice = {{"id", 2}, {"domain", "LAB"}, {"user", "alice"}, {"type", "x11"}, {"seat", "seat0"}};
const json kAliceOverSsh = {{"id", 3},      {"domain", "LAB"},          {"user", "alice"},
                            {"type", "tty"}, {"remote", true}, {"client_host", "10.0.0.9"}};

TEST(InteractiveSessions, GreeterAndSshLoginsChangeNothingTheLabServerSees) {
  TempRoot root;
  LabServer lab(root, kPassword, Scenario("unlocked"));
  const int listenerPort = testing::FreeLocalPort();
  testing::WriteStationSettings(root, lab.GuardContextUrl(), kPassword, listenerPort);
  // The display manager's greeter is up when the service starts.
  WriteSim(root, "sessions.json", json::array({kGreeter}));
  Station station(
      root, lab.GuardContextUrl(), kPassword, R"({"computer_name": "LAB-07"})",
      {{"QT_QPA_PLATFORM", "offscreen"}});
  ASSERT_TRUE(station.WaitForLog("All launching has finished", seconds(15))) << station.Log();
  EXPECT_TRUE(station.WaitForLog("!Session id=-1", seconds(1))) << station.Log();

  // The user signs on; the greeter ends after the user's session has begun.
  WriteSim(root, "sessions.json", json::array({kGreeter, kAlice}));
  ASSERT_TRUE(station.WaitForLog("Logon:  FQN=LAB\\alice", seconds(10))) << station.Log();
  WriteSim(root, "sessions.json", json::array({kAlice}));
  // An administrator's SSH login as the same user comes and goes.
  WriteSim(root, "sessions.json", json::array({kAlice, kAliceOverSsh}));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  WriteSim(root, "sessions.json", json::array({kAlice}));

  ASSERT_TRUE(lab.WaitFor(
      [](const json& l) {
        return IsStatePacket(l) && l.value("request", "").find("<user_name>alice</user_name>") != std::string::npos;
      },
      seconds(15)))
      << station.Log();
  ASSERT_TRUE(station.WaitForLog("Process UI Request: get status", seconds(20))) << station.Log();

  // A later lock still reaches the user's StationDesk: the user is still present.
  lab.SetScenario(Scenario("locked"));
  EXPECT_TRUE(WaitUntil(
      [&] {
        return root.ReadFile(kDeskLog).find("UI Web-server set lock status result lsLocked") != std::string::npos;
      },
      seconds(20)))
      << station.Log() << root.ReadFile(kDeskLog);

  const std::string packets = AllPackets(lab);
  EXPECT_EQ(packets.find("lightdm"), std::string::npos) << packets;
  EXPECT_EQ(packets.find("state=\"logoff\""), std::string::npos) << packets;
  EXPECT_EQ(station.Log().find("Somebody logoffffffff"), std::string::npos) << station.Log();
  // StationDesk ran in the user's session only.
  const auto launches = testing::SimActions(root, "launch");
  ASSERT_FALSE(launches.empty());
  for (const auto& launch : launches) EXPECT_EQ(launch["session"], 2) << launch.dump();
}

TEST(InteractiveSessions, ARemoteDisconnectReportsTheSessionsApplicationsAsStopped) {
  TempRoot root;
  const json apps = {{"app_cache",
                      {{"modifytime", "2026-12-01T10:00:00"},
                       {"applications", json::array({json{{"id", 7}, {"path", "*/gimp"}}})}}}};
  LabServer lab(root, kPassword, Scenario("unlocked", apps));
  testing::WriteStationSettings(root, lab.GuardContextUrl(), kPassword, testing::FreeLocalPort());
  Station station(root, lab.GuardContextUrl(), kPassword,
                  R"({"computer_name": "LAB-07", "station_type": "terminal_server"})",
                  {{"QT_QPA_PLATFORM", "offscreen"}});
  // The catalogue has arrived once the station reports its time; a session that
  // logs on now starts with it.
  ASSERT_TRUE(lab.WaitFor(
      [](const json& l) {
        return IsStatePacket(l) &&
               l.value("request", "").find("<app_cache_update_time>2026-12-01T10:00:00") != std::string::npos;
      },
      seconds(20)))
      << station.Log();
  const json remote = {{"id", 5}, {"domain", "LAB"}, {"user", "bob"}, {"client_host", "pc9"}, {"state", "active"}};
  WriteSim(root, "sessions.json", json::array({remote}));
  WriteSim(root, "processes.json", json::array({json{{"pid", 4242},
                                                     {"session", 5},
                                                     {"user", "bob"},
                                                     {"path", "/usr/bin/gimp"},
                                                     {"description", "GNU Image Manipulation Program"}}}));
  ASSERT_TRUE(lab.WaitFor(
      [](const json& l) { return IsStatePacket(l) && l.value("request", "").find("<app_start id=\"7\"") != std::string::npos; },
      seconds(20)))
      << station.Log();

  // The remote user disconnects; the application still runs in the session, but
  // the user has left it.
  json disconnected = remote;
  disconnected["state"] = "disconnected";
  WriteSim(root, "sessions.json", json::array({disconnected}));
  ASSERT_TRUE(station.WaitForLog("Remote disconnect!!!", seconds(10))) << station.Log();
  EXPECT_TRUE(lab.WaitFor(
      [](const json& l) {
        const std::string request = l.value("request", "");
        return IsStatePacket(l) && request.find("<app_stop id=\"7\"") != std::string::npos;
      },
      seconds(15)))
      << station.Log() << AllPackets(lab);
}

}  // namespace
}  // namespace kestrum
