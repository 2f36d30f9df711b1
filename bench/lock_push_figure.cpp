// From labsim's "locked" pushed over the websocket to the moment a second X
// client's grabs fail (AlreadyGrabbed on keyboard and pointer, looked at every
// 2 ms over one X connection; the grab probe confirms each): the real service,
// StationDesk under its own account on an X server as a display manager starts
// it (Xvfb), the student's X11 session. Beside it, the time of one look, the
// resolution of the figure, and the same lock reaching the station through the
// command port (HTTP) instead of the websocket.
//
//   lock_push_figure            (as root; run by hand, never by ctest)
//
// Prints "[ figure ]" lines; fails only when the lock does not hold at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/grab_watch.h"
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
  // No exchange in between: its answer ("unlocked") would undo a push.
  scenario["settings"]["i_am_alive_period"] = 600000;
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

  const std::string authority = root / "watch.auth";
  station.X().WriteClientAuthority(authority, 0, 0);
  TGrabWatch watch(station.X().Display(), authority);

  std::map<std::string, std::vector<double>> pushes;
  std::vector<double> looks;
  for (int i = 0; i < kPushes; ++i) {
    for (const std::string via : {"websocket", "http"}) {
      const auto lookStart = TClock::now();
      ASSERT_FALSE(watch.Held());
      looks.push_back(Ms(TClock::now() - lookStart));

      // The answer comes back on the channel; the push is timed from its sending.
      const auto start = TClock::now();
      auto sent = std::async(std::launch::async, [&] {
        return station.Lab().SendCommand(name, StateCommand(100 + i, "locked"), via, 10s);
      });
      bool held = false;
      while (!held && TClock::now() - start < 30s) {
        held = watch.Held();
        if (!held) std::this_thread::sleep_for(2ms);
      }
      const double took = Ms(TClock::now() - start);
      sent.get();
      ASSERT_TRUE(held) << station.Service().Log() << station.DeskLog();
      const std::string probe = station.Probe();
      EXPECT_NE(probe.find(testing::kInputHeld), std::string::npos) << "the probe after the watch saw the grabs held: " << probe << "\n" << station.DeskLog();
      pushes[via].push_back(took);

      station.Lab().SendCommand(name, StateCommand(200 + i, "unlocked"), via, 10s);
      ASSERT_TRUE(testing::WaitUntil([&] { return !watch.Held(); }, 30s)) << station.DeskLog();
      std::this_thread::sleep_for(500ms);
    }
  }
  for (auto& [via, took] : pushes) {
    std::sort(took.begin(), took.end());
    std::cout << "[ figure ] lock pushed over " << via << " to grabs held, " << took.size() << " pushes: median "
              << took[took.size() / 2] << " ms, longest " << took.back() << " ms, shortest " << took.front()
              << " ms\n";
  }
  std::sort(looks.begin(), looks.end());
  std::cout << "[ figure ] one look: median " << looks[looks.size() / 2] << " ms, longest " << looks.back()
            << " ms (the figures' resolution: a look and the 2 ms pause)\n";
}

}  // namespace
}  // namespace kestrum::bench
