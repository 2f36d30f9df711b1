// The switch of virtual consoles follows the station's lock, through the real
// executables on the simulated station (which records each request): locked
// with the lab server's lock, released with its unlock and at the service's
// stop; a lock left by a service that did not stop cleanly is released at the
// next start and by the unit's stop hook.
#include <gtest/gtest.h>

#include <cstdio>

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
constexpr const char* kMarker = "var/lib/Kestrum Inc/Kestrum Guard/console-switch.locked";

// The requests so far, as "lock" and "release".
std::vector<std::string> Requests(const TempRoot& root) {
  std::vector<std::string> requests;
  for (const auto& action : testing::SimActions(root, "console_switch")) {
    requests.push_back(action.value("locked", false) ? "lock" : "release");
  }
  return requests;
}

bool WaitForRequests(const TempRoot& root, const std::vector<std::string>& expected) {
  return WaitUntil([&] { return Requests(root) == expected; }, seconds(20));
}

TEST(ConsoleSwitch, FollowsTheLockOfTheStationsScreen) {
  TempRoot root;
  LabServer lab(root, kPassword, testing::LockScenario("unlocked"));
  root.WriteFile("sim/sessions.json", R"([{"id": 2, "domain": "LAB", "user": "alice", "state": "active"}])");
  Station station(root, lab.GuardContextUrl(), kPassword);
  ASSERT_TRUE(station.WaitForLog("All launching has finished", seconds(15))) << station.Log();

  lab.SetScenario(testing::LockScenario("locked"));
  ASSERT_TRUE(WaitForRequests(root, {"lock"})) << station.Log();
  EXPECT_TRUE(root.Exists(kMarker));
  lab.SetScenario(testing::LockScenario("unlocked"));
  ASSERT_TRUE(WaitForRequests(root, {"lock", "release"})) << station.Log();
  EXPECT_FALSE(root.Exists(kMarker));

  // Nobody at the screen: nothing to lock, whatever the server says.
  root.WriteFile("sim/sessions.json.tmp", "[]");
  std::rename((root / "sim/sessions.json.tmp").c_str(), (root / "sim/sessions.json").c_str());
  ASSERT_TRUE(station.WaitForLog("Somebody logoffffffff", seconds(10))) << station.Log();
  lab.SetScenario(testing::LockScenario("locked"));
  ASSERT_TRUE(lab.WaitFor(
      [](const json& l) { return l.value("request", "").find("<lock_status>locked</lock_status>") != std::string::npos; },
      seconds(20)))
      << station.Log();
  EXPECT_EQ(Requests(root), (std::vector<std::string>{"lock", "release"}));
  root.WriteFile("sim/sessions.json.tmp", R"([{"id": 3, "domain": "LAB", "user": "bob", "state": "active"}])");
  std::rename((root / "sim/sessions.json.tmp").c_str(), (root / "sim/sessions.json").c_str());
  // The user who logs on finds the screen locked: the switch is locked with it.
  ASSERT_TRUE(WaitForRequests(root, {"lock", "release", "lock"})) << station.Log();

  // The service's stop releases it.
  ASSERT_TRUE(station.Stop().has_value());
  EXPECT_EQ(Requests(root), (std::vector<std::string>{"lock", "release", "lock", "release"}));
  EXPECT_FALSE(root.Exists(kMarker));
}

TEST(ConsoleSwitch, ALockLeftBehindIsReleasedAtStartAndByTheStopHook) {
  TempRoot root;
  LabServer lab(root, kPassword, testing::LockScenario("unlocked"));
  root.WriteFile(kMarker, "locked\n");
  {
    Station station(root, lab.GuardContextUrl(), kPassword);
    ASSERT_TRUE(station.WaitForLog("All launching has finished", seconds(15))) << station.Log();
    EXPECT_TRUE(station.WaitForLog("Console switching was left locked by an earlier run; released", seconds(1)))
        << station.Log();
    EXPECT_EQ(Requests(root), std::vector<std::string>{"release"});
    EXPECT_FALSE(root.Exists(kMarker));
  }

  // The unit's stop hook, after a service that was killed while locked.
  root.WriteFile(kMarker, "locked\n");
  testing::ChildProcess hook(testing::BuiltProgram("stationkeeper"), {"-RELEASECONSOLE"},
                             {{"KESTRUM_ROOT", root.Path()}, {"KESTRUM_PLATFORM", "sim"}}, root / "hook-out.txt");
  EXPECT_EQ(hook.Wait(seconds(10)), 0);
  EXPECT_EQ(Requests(root), (std::vector<std::string>{"release", "release"}));
  EXPECT_FALSE(root.Exists(kMarker));
}

}  // namespace
}  // namespace kestrum
