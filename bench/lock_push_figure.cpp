// From labsim's "locked" pushed over the websocket to the moment a second X
// client's grabs fail (the grab probe's AlreadyGrabbed on keyboard and pointer):
// the real service, StationDesk under its own account on an X server as a
// display manager starts it (Xvfb), the student's X11 session. Beside it, the
// probe's own run with nothing to wait for: the resolution of the figure.
//
//   lock_push_figure            (as root; run by hand, never by ctest)
//
// Prints "[ figure ]" lines; fails only when the lock does not hold at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "bench/x11_station.h"

namespace kestrum::bench {
namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

constexpr int kPushes = 10;

double Ms(TClock::duration ADuration) { return std::chrono::duration<double, std::milli>(ADuration).count(); }

std::string StateCommand(int AnId, const std::string& AStatus) {
  return "<command id=\"" + std::to_string(AnId) + "\"><name>set_state</name><control_state><lock_status>" + AStatus +
         "</lock_status></control_state></command>";
}

TEST(LockPushFigure, FromTheWebsocketPushToTheGrabsHeld) {
  if (const std::string why = TX11Station::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  testing::TempRoot root;
  nlohmann::json scenario = testing::LockScenario("unlocked");
  scenario["settings"]["adv_use_ws"] = true;
  scenario["settings"]["ws_timeout"] = 5000;
  TX11Station station(root, scenario);
  ASSERT_TRUE(station.Lab().WaitFor(
      [](const nlohmann::json& ALine) {
        return ALine.value("kind", "") == "ws_upgrade" && ALine.value("answer_code", 0) == 101;
      },
      30s))
      << station.Service().Log();
  const std::string name = station.Name();
  ASSERT_FALSE(name.empty());
  ASSERT_TRUE(station.X().ProbeSays(KESTRUM_GRAB_PROBE, testing::kInputFree, 30s)) << station.DeskLog();

  std::vector<double> probes;
  std::vector<double> pushes;
  for (int i = 0; i < kPushes; ++i) {
    const auto probeStart = TClock::now();
    station.Probe();
    probes.push_back(Ms(TClock::now() - probeStart));

    // The answer comes back on the channel; the push is timed from its sending.
    const auto start = TClock::now();
    auto sent = std::async(std::launch::async, [&] {
      return station.Lab().SendCommand(name, StateCommand(100 + i, "locked"), "websocket", 10s);
    });
    bool held = false;
    while (!held && TClock::now() - start < 30s) held = station.Probe().find(testing::kInputHeld) != std::string::npos;
    const double took = Ms(TClock::now() - start);
    sent.get();
    ASSERT_TRUE(held) << station.Service().Log() << station.DeskLog();
    pushes.push_back(took);

    station.Lab().SendCommand(name, StateCommand(200 + i, "unlocked"), "websocket", 10s);
    ASSERT_TRUE(station.X().ProbeSays(KESTRUM_GRAB_PROBE, testing::kInputFree, 30s)) << station.DeskLog();
    std::this_thread::sleep_for(500ms);
  }
  std::sort(pushes.begin(), pushes.end());
  std::sort(probes.begin(), probes.end());
  std::cout << "[ figure ] lock push to grabs held over " << kPushes << " pushes: median " << pushes[kPushes / 2]
            << " ms, longest " << pushes.back() << " ms, shortest " << pushes.front() << " ms\n";
  std::cout << "[ figure ] one probe run (the resolution): median " << probes[kPushes / 2] << " ms, longest "
            << probes.back() << " ms\n";
}

}  // namespace
}  // namespace kestrum::bench
