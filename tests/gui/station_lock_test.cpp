// The station locks a real X session: the lab server's lock reaches the service,
// StationDesk covers the display and holds keyboard and pointer, a StationDesk
// killed while locked comes back locked, and the server's unlock frees the input.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <string>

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
constexpr const char* kCoverName = "Workstation is locked";

json Scenario(const std::string& ALockStatus) {
  return json{{"version", "2.5"}, {"lock_status", ALockStatus}, {"settings", {{"i_am_alive_period", 300}}}};
}

TEST(StationLock, TheServersLockCoversTheSessionAndSurvivesAKilledStationDesk) {
  if (!TXvfb::Available()) GTEST_SKIP() << "Xvfb is not installed";
  TXvfb xvfb;
  ASSERT_FALSE(xvfb.Display().empty()) << "Xvfb did not start";
  TempRoot root;
  std::filesystem::create_directories(root / "run");
  std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
  root.WriteFile("sim/sessions.json", R"([{"id": 2, "domain": "LAB", "user": "alice", "state": "active"}])");
  LabServer lab(root, kPassword, Scenario("unlocked"));
  Station station(root, lab.GuardContextUrl(), kPassword, R"({"computer_name": "LAB-07"})",
                  {{"DISPLAY", xvfb.Display()}, {"QT_QPA_PLATFORM", "xcb"}, {"XDG_RUNTIME_DIR", root / "run"}});
  const auto held = [&] { return xvfb.ProbeSays(KESTRUM_GRAB_PROBE, testing::kInputHeld, 15s); };
  const auto free = [&] { return xvfb.ProbeSays(KESTRUM_GRAB_PROBE, testing::kInputFree, 15s); };
  ASSERT_TRUE(station.WaitForLog("Process UI Request: get status", 20s)) << station.Log();
  EXPECT_TRUE(free());
  EXPECT_TRUE(xvfb.WindowNamed(kCoverName).empty());

  lab.SetScenario(Scenario("locked"));
  ASSERT_TRUE(held()) << station.Log();
  std::string cover;
  ASSERT_TRUE(WaitUntil([&] { return !(cover = xvfb.WindowNamed(kCoverName)).empty(); }, 10s));
  EXPECT_NE(xvfb.Run("xdotool getwindowgeometry " + cover).find("1024x768"), std::string::npos);

  // Killed while locked: the monitor starts it again, and it locks again at once.
  const std::string pidText = xvfb.Run("xdotool getwindowpid " + cover);
  const int pid = std::atoi(pidText.c_str());
  ASSERT_GT(pid, 0) << pidText;
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::string now = xvfb.WindowNamed(kCoverName);
        return !now.empty() && std::atoi(xvfb.Run("xdotool getwindowpid " + now).c_str()) != pid;
      },
      20s))
      << station.Log();
  EXPECT_TRUE(held());

  lab.SetScenario(Scenario("unlocked"));
  EXPECT_TRUE(free()) << station.Log();
  EXPECT_TRUE(WaitUntil([&] { return xvfb.WindowNamed(kCoverName).empty(); }, 10s));
}

}  // namespace
}  // namespace kestrum
