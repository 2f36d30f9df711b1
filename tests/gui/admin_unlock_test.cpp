// The administrator's unlock end to end: the station service on the sim
// platform, locked by the lab server, with the administrator's password digest
// in its key store, and the real StationDesk on a display of its own. The
// unlock form sends what is typed; the service alone compares it: a wrong
// password leaves the station locked, the right one unlocks it.
#include <gtest/gtest.h>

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
constexpr const char* kAdminPassword = "Staff only 7";
constexpr const char* kCover = "Workstation is locked";
const std::string kUnlockForm = std::string("Unlock Workstation - Kestrum Guard ") + KESTRUM_VERSION;
constexpr const char* kDeskLog = "var/lib/Kestrum Inc/Kestrum Guard/Logs/stationdesk.log";

TEST(AdminUnlock, AWrongPasswordStaysLockedAndTheRightOneUnlocks) {
  if (!TXvfb::Available()) GTEST_SKIP() << "Xvfb is not installed";
  TXvfb xvfb;
  ASSERT_FALSE(xvfb.Display().empty()) << "Xvfb did not start";
  TempRoot root;
  std::filesystem::create_directories(root / "run");
  std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
  root.WriteFile("sim/sessions.json", json::array({json{{"id", 2},
                                                        {"domain", "LAB"},
                                                        {"user", "alice"},
                                                        {"state", "active"},
                                                        {"display", xvfb.Display()}}})
                                          .dump());
  LabServer lab(root, kPassword, testing::LockScenario("locked"));
  Station station(root, lab.GuardContextUrl(), kPassword, R"({"computer_name": "LAB-07"})",
                  {{"DISPLAY", xvfb.Display()}, {"QT_QPA_PLATFORM", "xcb"}, {"XDG_RUNTIME_DIR", root / "run"}},
                  "\"telephone\"=\"" + testing::PasswordHash(kAdminPassword) + "\"\n");
  const auto logs = [&] { return station.Log() + root.ReadFile(kDeskLog); };
  const auto shows = [&](const std::string& AName) {
    return WaitUntil([&] { return !xvfb.WindowNamed(AName).empty(); }, 20s);
  };
  const auto unlockWith = [&](const std::string& APassword) {
    xvfb.Run("xdotool mousemove --window " + xvfb.WindowNamed(kCover) + " 20 20 click 1");
    ASSERT_TRUE(shows(kUnlockForm)) << logs();
    xvfb.Run("xdotool type --delay 20 '" + APassword + "'");
    xvfb.Run("xdotool key Return");
  };
  ASSERT_TRUE(shows(kCover)) << logs();
  ASSERT_TRUE(xvfb.ProbeSays(KESTRUM_GRAB_PROBE, testing::kInputHeld, 15s)) << logs();

  unlockWith("staff only 7");
  ASSERT_TRUE(station.WaitForLog("Administrator unlock refused in session 2: wrong password", 10s)) << logs();
  // The service's verdict reaches the form's status line.
  EXPECT_TRUE(shows("Invalid Password or Check Caps Lock")) << logs();
  EXPECT_FALSE(xvfb.WindowNamed(kCover).empty());
  EXPECT_TRUE(xvfb.ProbeSays(KESTRUM_GRAB_PROBE, testing::kInputHeld, 5s));
  EXPECT_EQ(logs().find("staff only 7"), std::string::npos) << "a password in a log";

  // The form stays up for another try (the wrong one is selected, typed over).
  ASSERT_FALSE(xvfb.WindowNamed(kUnlockForm).empty()) << logs();
  xvfb.Run("xdotool type --delay 20 '" + std::string(kAdminPassword) + "'");
  xvfb.Run("xdotool key Return");
  EXPECT_TRUE(WaitUntil([&] { return xvfb.WindowNamed(kCover).empty(); }, 15s)) << logs();
  EXPECT_TRUE(xvfb.ProbeSays(KESTRUM_GRAB_PROBE, testing::kInputFree, 15s)) << logs();
  EXPECT_TRUE(xvfb.WindowNamed(kUnlockForm).empty());
  EXPECT_EQ(logs().find(kAdminPassword), std::string::npos) << "a password in a log";
}

}  // namespace
}  // namespace kestrum
