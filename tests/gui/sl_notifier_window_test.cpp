// The countdown notifier on a display of its own: the window shows the time
// left and closes when the pipe the service holds is closed, whether the test
// holds it or a session limit that is stopped.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/hang_up_pipe.h"
#include "service/control/session_limit.h"
#include "service/localserver/application_utils.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_root.h"
#include "tests/support/xvfb.h"

namespace kestrum {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::Descriptor3;
using testing::TempRoot;
using testing::TXvfb;
using testing::WaitUntil;

constexpr const char* kTitle = "Session time left";

std::string Trimmed(std::string AText) {
  while (!AText.empty() && (AText.back() == '\n' || AText.back() == ' ')) AText.pop_back();
  return AText;
}

bool ProcessGone(int APid) { return !std::filesystem::exists("/proc/" + std::to_string(APid)); }

TEST(SLNotifierWindow, ShowsTheTimeLeftAndClosesWhenThePipeIsClosed) {
  if (!TXvfb::Available()) GTEST_SKIP() << "Xvfb is not installed";
  TXvfb display;
  ASSERT_FALSE(display.Display().empty()) << "Xvfb did not start";
  TempRoot root;
  auto pipe = std::make_unique<platform::THangUpPipe>();
  ChildProcess notifier(testing::BuiltProgram("slnotifier"), {"3725"},
                        {{"DISPLAY", display.Display()}, {"QT_QPA_PLATFORM", "xcb"}}, root / "notifier.out",
                        Descriptor3::Inherited().AndFd4(pipe->ReadingEnd()));
  pipe->CloseReadingEnd();

  std::string window;
  ASSERT_TRUE(WaitUntil([&] { return !(window = display.WindowNamed(kTitle)).empty(); }, 20s)) << notifier.Output();
  // 3725 s is an hour, two minutes and five seconds: it counts down from there.
  const std::string name = Trimmed(display.Run("xdotool getwindowname " + window));
  EXPECT_TRUE(name.starts_with("Session time left 1:02:0") || name.starts_with("Session time left 1:01:5")) << name;

  pipe.reset();
  EXPECT_TRUE(WaitUntil([&] { return display.WindowNamed(kTitle).empty(); }, 10s));
  EXPECT_EQ(notifier.Wait(10s), 0) << notifier.Output();
}

TEST(SLNotifierWindow, RefusesToRunWithoutTheServicesPipeOrASecondsCount) {
  TempRoot root;
  const std::string program = testing::BuiltProgram("slnotifier");
  // Descriptor 4 open, but no pipe.
  const int file = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  const auto noPipe = ChildProcess::Run(program, {"60"}, {{"QT_QPA_PLATFORM", "offscreen"}}, root / "a.out", 30s,
                                        Descriptor3::Inherited().AndFd4(file));
  ::close(file);
  EXPECT_EQ(noPipe.first, 3) << noPipe.second;
  platform::THangUpPipe pipe;
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"soon"}, {"-5"}, {"60", "extra"}}) {
    const auto bad = ChildProcess::Run(program, args, {{"QT_QPA_PLATFORM", "offscreen"}}, root / "b.out", 30s,
                                       Descriptor3::Inherited().AndFd4(pipe.ReadingEnd()));
    EXPECT_EQ(bad.first, 2) << bad.second;
  }
}

TEST(SLNotifierWindow, TheWindowOfALimitClosesWhenTheLimitIsStopped) {
  if (!TXvfb::Available()) GTEST_SKIP() << "Xvfb is not installed";
  TXvfb display;
  ASSERT_FALSE(display.Display().empty()) << "Xvfb did not start";
  TempRoot root;
  root.WriteFile("sim/sessions.json",
                 nlohmann::json::array({nlohmann::json{{"id", 2},
                                                       {"domain", "LAB"},
                                                       {"user", "alice"},
                                                       {"state", "active"},
                                                       {"display", display.Display()}}})
                     .dump());
  testing::ScopedPlatform platform{root};
  // The program started for the session inherits this, with the session's display.
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);

  TSessionLimitContext context;
  context.CurrentSession = []() -> std::optional<std::uint32_t> { return 2; };
  context.StartNotifier = [](std::int64_t ASeconds, int ADelay, std::uint32_t ASession) -> std::shared_ptr<void> {
    return TApplicationUtils::StartSLNotifier(ASeconds, ADelay, ASession, testing::BuiltProgram("slnotifier"));
  };
  TSessionLimitManager manager(context);
  // Limit and alert of 30 minutes with the timer hidden: the warning's
  // notifier starts at once, without the first one's delay.
  manager.StartSessionLimitThread(30, 30, "", true);

  std::string window;
  ASSERT_TRUE(WaitUntil([&] { return !(window = display.WindowNamed(kTitle)).empty(); }, 20s))
      << root.ReadFile("sim/actions.jsonl");
  const std::string name = Trimmed(display.Run("xdotool getwindowname " + window));
  EXPECT_TRUE(name.starts_with("Session time left 30:00") || name.starts_with("Session time left 29:5")) << name;
  const int pid = std::atoi(display.Run("xdotool getwindowpid " + window).c_str());
  ASSERT_GT(pid, 0);

  manager.StopSessionLimitThread();
  EXPECT_TRUE(WaitUntil([&] { return display.WindowNamed(kTitle).empty(); }, 10s));
  EXPECT_TRUE(WaitUntil([&] { return ProcessGone(pid); }, 10s));
}

}  // namespace
}  // namespace kestrum
