// The station service starts StationDesk for a logon on the simulated station:
// StationDesk announces itself, gets the station's state, and follows a lock
// that the lab server orders; its link key is never on a command line or in an
// environment.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/lab_fixture.h"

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

std::string ReadProcFile(int pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The NUL-separated entries of /proc/<pid>/cmdline or environ.
std::vector<std::string> ProcList(int pid, const char* name) {
  std::vector<std::string> items;
  std::istringstream in(ReadProcFile(pid, name));
  for (std::string item; std::getline(in, item, '\0');) items.push_back(item);
  return items;
}

// Gone, or a zombie waiting for its parent.
bool Ended(int pid) {
  const std::string status = ReadProcFile(pid, "status");
  return status.empty() || status.find("State:\tZ") != std::string::npos;
}

std::vector<json> Launches(const TempRoot& root) {
  std::vector<json> launches;
  std::istringstream in(root.ReadFile("sim/actions.jsonl"));
  for (std::string line; std::getline(in, line);) {
    const json action = json::parse(line, nullptr, false);
    if (action.is_object() && action.value("action", "") == "launch") launches.push_back(action);
  }
  return launches;
}

TEST(StationDesk, StartedForALogonItAnnouncesItselfAndFollowsTheServersLock) {
  TempRoot root;
  LabServer lab(root, kPassword, testing::LockScenario("unlocked"));
  const int listenerPort = testing::FreeLocalPort();
  testing::WriteStationSettings(root, lab.GuardContextUrl(), kPassword, listenerPort);
  Station station(
      root, lab.GuardContextUrl(), kPassword, R"({"computer_name": "LAB-07"})",
      {{"QT_QPA_PLATFORM", "offscreen"}});
  ASSERT_TRUE(station.WaitForLog("All launching has finished", seconds(15))) << station.Log();
  EXPECT_TRUE(station.WaitForLog("webserver has been launched (the command port", seconds(1))) << station.Log();
  // StationDesk calls the service on the local link, apart from the command port.
  const int localLink = station.LocalLinkPort();
  ASSERT_GT(localLink, 0) << station.Log();
  EXPECT_NE(localLink, listenerPort);

  // A logon: the service starts StationDesk in the session.
  root.WriteFile("sim/sessions.json.tmp", R"([{"id": 2, "domain": "LAB", "user": "alice", "state": "active"}])");
  std::filesystem::rename(root / "sim/sessions.json.tmp", root / "sim/sessions.json");
  ASSERT_TRUE(WaitUntil([&] { return !Launches(root).empty(); }, seconds(10))) << station.Log();
  const json launch = Launches(root).front();
  EXPECT_EQ(launch["program"], std::filesystem::canonical(testing::BuiltProgram("stationdesk")).string());
  EXPECT_EQ(launch["session"], 2);
  EXPECT_EQ(launch["args"], (json{std::to_string(localLink), "2"}));

  // Its status request reaches the service; the answer carries the lock status,
  // the settings without the station secret, and the (empty) banners.
  ASSERT_TRUE(station.WaitForLog("Process UI Request: get status", seconds(20)))
      << station.Log() << root.ReadFile(kDeskLog);
  ASSERT_TRUE(WaitUntil([&] { return root.ReadFile(kDeskLog).find("Init result ") != std::string::npos; }, seconds(10)))
      << root.ReadFile(kDeskLog);
  const std::string deskLog = root.ReadFile(kDeskLog);
  const std::string answer = deskLog.substr(deskLog.find("Init result "));
  const std::string line = answer.substr(0, answer.find('\n'));
  EXPECT_NE(line.find("<lock_status>0</lock_status>"), std::string::npos) << line;
  EXPECT_NE(line.find("<settings>"), std::string::npos) << line;
  EXPECT_NE(line.find("<banners"), std::string::npos) << line;
  EXPECT_EQ(line.find("password_hash"), std::string::npos) << line;

  // Neither the command line nor the environment holds a key: the arguments are
  // the port and the session, the environment is the service's own but for the
  // runtime folder the service made for the session's StationDesk.
  const auto desks = testing::StationDeskPids(root);
  ASSERT_EQ(desks.size(), 1u);
  const auto commandLine = ProcList(desks[0], "cmdline");
  ASSERT_EQ(commandLine.size(), 3u);
  EXPECT_EQ(commandLine[1], std::to_string(localLink));
  EXPECT_EQ(commandLine[2], "2");
  auto deskEnvironment = ProcList(desks[0], "environ");
  auto serviceEnvironment = ProcList(station.Process().Pid(), "environ");
  const auto runtimeFolder = [](const std::string& AEntry) { return AEntry.starts_with("XDG_RUNTIME_DIR="); };
  const std::string sessionFolder = "XDG_RUNTIME_DIR=" + (root / "run/kestrum-guard/desk/2");
  EXPECT_EQ(std::count(deskEnvironment.begin(), deskEnvironment.end(), sessionFolder), 1);
  std::erase_if(deskEnvironment, runtimeFolder);
  std::erase_if(serviceEnvironment, runtimeFolder);
  std::sort(deskEnvironment.begin(), deskEnvironment.end());
  std::sort(serviceEnvironment.begin(), serviceEnvironment.end());
  EXPECT_EQ(deskEnvironment, serviceEnvironment);

  // The server locks the station; StationDesk acknowledges the pushed status.
  lab.SetScenario(testing::LockScenario("locked"));
  EXPECT_TRUE(WaitUntil(
      [&] {
        return root.ReadFile(kDeskLog).find("UI Web-server set lock status result lsLocked") != std::string::npos;
      },
      seconds(20)))
      << station.Log() << root.ReadFile(kDeskLog);

  // The service's stop ends StationDesk too.
  ASSERT_TRUE(station.Stop().has_value());
  EXPECT_TRUE(Ended(desks[0]));
  EXPECT_NE(station.Log().find("StopUI time - "), std::string::npos);
}

}  // namespace
}  // namespace kestrum
