// The service's own screenshot on the linux backend, with no StationDesk
// running: a station of the test's own (sd-login's files and logind's mock in a
// private mount namespace), an X server started with an authority as a display
// manager starts it, the student's session on it, and the capture program run
// under StationDesk's account with an authority of that account's own, never
// as root and never with the student's.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "common/picture/picture_encode.h"
#include "platform/platform.h"
#include "service/localserver/screenshot.h"
#include "tests/support/linux_station.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_root.h"
#include "tests/support/xvfb.h"

namespace kestrum {
namespace {

using testing::TempRoot;
using testing::TLinuxStation;
using testing::TXvfb;

std::pair<int, int> PngSize(const TBytes& AFile) {
  const auto at = [&](std::size_t i) {
    return static_cast<int>((AFile[i] << 24) | (AFile[i + 1] << 16) | (AFile[i + 2] << 8) | AFile[i + 3]);
  };
  return AFile.size() > 24 ? std::pair{at(16), at(20)} : std::pair{0, 0};
}

TEST(ScreenshotLinux, TheFallbackTakesThePictureUnderStationDesksAccount) {
  if (const std::string why = TLinuxStation::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  if (!TXvfb::Available()) GTEST_SKIP() << "Xvfb is not installed";
  TempRoot root;
  TLinuxStation station;
  // The capture's account must reach its folder below the root.
  ASSERT_EQ(::chmod(root.Path().c_str(), 0755), 0);
  std::filesystem::create_directories(root / "x");
  TXvfb xvfb(root / "x");
  ASSERT_FALSE(xvfb.Display().empty());

  for (const auto& [name, value] : station.ServiceEnvironment()) ::setenv(name.c_str(), value.c_str(), 1);
  testing::ScopedPlatform platform(root, "linux");
  TScreenshotOptions options;
  options.Program = testing::BuiltProgram("stationshot");
  options.Account = station.Desk().Name;
  options.RuntimeFolder = root / "desk-shot";

  testing::TLogCapture log;
  const auto logged = [&] {
    std::string text;
    for (const auto& line : log.Lines()) text += line + "\n";
    return text;
  };
  // Nobody on the screen yet: no display, no picture, nothing started.
  EXPECT_FALSE(TScreenshot(options).Take(640, 480, "2.5", "R1"));

  station.AddSession(TLinuxStation::DisplaySession("7", station.Student(), xvfb.Display()));
  const auto file = TScreenshot(options).Take(640, 480, "2.5", "R1");
  ASSERT_TRUE(file) << logged();
  EXPECT_TRUE(IsScreenshotImage(*file));
  EXPECT_EQ((*file)[0], 0x89);
  EXPECT_EQ(PngSize(*file), (std::pair{640, 480}));

  // The authority the capture used is the account's own, in the account's folder.
  struct stat info {};
  ASSERT_EQ(::stat((root / "desk-shot/Xauthority").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, station.Desk().Uid);
  EXPECT_EQ(info.st_mode & 0077, 0u);
  ASSERT_EQ(::stat((root / "desk-shot").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, station.Desk().Uid);

  const auto gif = TScreenshot(options).Take(0, 0, "2.1", "");
  ASSERT_TRUE(gif) << logged();
  EXPECT_EQ((*gif)[0], 'G');
}

}  // namespace
}  // namespace kestrum
