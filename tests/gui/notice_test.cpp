// The messenger end to end: a forbidden application stopped in one of two
// sessions, each on a display of its own, and its user told in a stationnotice
// window on that session's display only; Esc dismisses it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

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
constexpr const char* kTitle = "Kestrum System";

json Scenario() {
  return json{{"version", "2.5"},
              {"lock_status", "unlocked"},
              {"settings", {{"i_am_alive_period", 300}}},
              {"apps",
               {{"app_cache",
                 {{"modifytime", "2026-12-01T10:00:00"},
                  {"applications", json::array({json{{"id", 8}, {"app", json::array({json{{"path", "*/game"}}})}}})}}},
                {"restrict", json::array({8})}}}};
}

// The program that owns the window, by its executable.
std::string WindowProgram(const TXvfb& ADisplay, const std::string& AWindow) {
  const int pid = std::atoi(ADisplay.Run("xdotool getwindowpid " + AWindow).c_str());
  std::error_code error;
  return pid > 0 ? std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string() : "";
}

TEST(Notice, AStoppedApplicationsMessageShowsOnItsOwnSessionsDisplayOnly) {
  if (!TXvfb::Available()) GTEST_SKIP() << "Xvfb is not installed";
  TXvfb alice;
  TXvfb bob;
  ASSERT_FALSE(alice.Display().empty() || bob.Display().empty()) << "Xvfb did not start";
  TempRoot root;
  std::filesystem::create_directories(root / "run");
  std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
  root.WriteFile("sim/sessions.json",
                 json::array({json{{"id", 2}, {"domain", "LAB"}, {"user", "alice"}, {"state", "active"},
                                   {"display", alice.Display()}},
                              json{{"id", 3}, {"domain", "LAB"}, {"user", "bob"}, {"state", "active"},
                                   {"display", bob.Display()}}})
                     .dump());
  LabServer lab(root, kPassword, Scenario());
  testing::WriteStationSettings(root, lab.GuardContextUrl(), kPassword, testing::FreeLocalPort());
  // The service's own display is alice's: a program of bob's session that
  // showed there would be on the wrong screen.
  Station station(root, lab.GuardContextUrl(), kPassword,
                  R"({"computer_name": "LAB-07", "station_type": "terminal_server"})",
                  {{"DISPLAY", alice.Display()}, {"QT_QPA_PLATFORM", "xcb"}, {"XDG_RUNTIME_DIR", root / "run"}});
  ASSERT_TRUE(station.WaitForLog("forbidden 1", 20s)) << station.Log();

  // Written whole, so that the census never reads half of it.
  root.WriteFile("sim/processes.json.tmp",
                 json::array({json{{"pid", 4343}, {"session", 3}, {"user", "bob"}, {"path", "/usr/games/game"},
                                   {"description", "Space Game"}}})
                     .dump());
  std::filesystem::rename(root / "sim/processes.json.tmp", root / "sim/processes.json");
  ASSERT_TRUE(WaitUntil([&] { return !testing::SimActions(root, "kill").empty(); }, 15s)) << station.Log();

  std::string window;
  ASSERT_TRUE(WaitUntil([&] { return !(window = bob.WindowNamed(kTitle)).empty(); }, 20s)) << station.Log();
  const std::string program = WindowProgram(bob, window);
  EXPECT_TRUE(program.ends_with("/stationnotice")) << program;
  EXPECT_TRUE(alice.WindowNamed(kTitle).empty());

  // Esc dismisses it, and the program ends.
  bob.Run("xdotool windowfocus --sync " + window + " key Escape");
  EXPECT_TRUE(WaitUntil([&] { return bob.WindowNamed(kTitle).empty(); }, 10s));
  EXPECT_TRUE(alice.WindowNamed(kTitle).empty());
}

}  // namespace
}  // namespace kestrum
