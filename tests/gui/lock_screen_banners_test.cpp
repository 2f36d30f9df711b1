// The lab server's banners on the lock screen, end to end: labsim lists them
// and serves the pictures, the station service on the sim platform keeps them
// in its data folder, and the real StationDesk draws them on the cover of an
// X display of the test's own. A changed list takes the old picture off.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/desk_display.h"
#include "tests/support/lab_fixture.h"
#include "tests/support/plain_picture.h"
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
constexpr const char* kBanners = "var/lib/Kestrum Inc/Kestrum Guard/Banners/";
constexpr const char* kDeskLog = "var/lib/Kestrum Inc/Kestrum Guard/Logs/stationdesk.log";

struct TColour {
  std::uint8_t Red, Green, Blue;
};
constexpr TColour kMagenta{255, 0, 255};
constexpr TColour kCyan{0, 255, 255};

int PixelsOf(const TXvfb& AXvfb, TColour AColour) { return AXvfb.PixelsOf(AColour.Red, AColour.Green, AColour.Blue); }
std::string PlainPng(TColour AColour) { return testing::PlainPng(160, 90, AColour.Red, AColour.Green, AColour.Blue); }

json Scenario(const TempRoot& ARoot, const std::string& AId, const std::string& ATime) {
  json scenario = testing::LockScenario("locked");
  scenario["settings"]["i_am_alive_period"] = 2;
  scenario["settings"]["banner_timeout"] = 1000;
  scenario["extra_control_state"] =
      "<banners banner_update_time=\"" + ATime + "\"><banner id=\"" + AId + "\"/></banners>";
  scenario["banner_files"] = {{"magenta", ARoot / "magenta.png"}, {"cyan", ARoot / "cyan.png"}};
  return scenario;
}

TEST(LockScreenBanners, TheLabServersBannerIsDrawnOnTheCoverAndFollowsItsList) {
  if (!TXvfb::Available()) GTEST_SKIP() << "Xvfb is not installed";
  TXvfb xvfb;
  ASSERT_FALSE(xvfb.Display().empty()) << "Xvfb did not start";
  TempRoot root;
  root.WriteFile("magenta.png", PlainPng(kMagenta));
  root.WriteFile("cyan.png", PlainPng(kCyan));
  const auto environment = testing::DeskSessionEnvironment(root, xvfb.Display(), "alice");
  LabServer lab(root, kPassword, Scenario(root, "Magenta", "5"));
  Station station(root, lab.GuardContextUrl(), kPassword, R"({"computer_name": "LAB-07"})", environment);
  const auto logs = [&] { return station.Log() + root.ReadFile(kDeskLog); };
  ASSERT_TRUE(WaitUntil([&] { return !xvfb.WindowNamed(kCover).empty(); }, 30s)) << logs();
  ASSERT_TRUE(WaitUntil([&] { return root.Exists(std::string(kBanners) + "magenta.png"); }, 20s)) << logs();
  // The whole picture, wherever the cover has slid it.
  EXPECT_TRUE(WaitUntil([&] { return PixelsOf(xvfb, kMagenta) >= 160 * 90; }, 20s)) << logs();

  lab.SetScenario(Scenario(root, "cyan", "6"));
  ASSERT_TRUE(WaitUntil([&] { return root.Exists(std::string(kBanners) + "cyan.png"); }, 20s)) << logs();
  EXPECT_FALSE(root.Exists(std::string(kBanners) + "magenta.png"));
  EXPECT_TRUE(WaitUntil([&] { return PixelsOf(xvfb, kCyan) >= 160 * 90 && PixelsOf(xvfb, kMagenta) == 0; }, 20s))
      << logs();
}

}  // namespace
}  // namespace kestrum
