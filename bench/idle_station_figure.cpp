// The idle station: the real service and StationDesk on the linux backend with
// the student's X11 session (StationDesk under its own account, the session
// unlocked), labsim as the lab server with a 10 s exchange period. Over 60 s:
// the CPU (share of one core) and resident memory of each, beside a process
// that only sleeps, the floor of the measure. Then the same while a steady
// stream of program starts runs beside it (what a build does to a service that
// reads every process event of the machine; the student's starts wake its
// controlled-application monitor), with the cost per 1,000 starts.
//
//   idle_station_figure         (as root; run by hand, never by ctest)
//   KESTRUM_IDLE_SECONDS=600 idle_station_figure      a longer window
//
// Prints "[ figure ]" lines.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "bench/x11_station.h"
#include "tests/support/child_process.h"

namespace kestrum::bench {
namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

std::chrono::seconds Window() {
  const char* text = std::getenv("KESTRUM_IDLE_SECONDS");
  const int seconds = text != nullptr ? std::atoi(text) : 0;
  return std::chrono::seconds(seconds > 0 ? seconds : 60);
}

// Each process's CPU share (% of one core) over the window and its largest resident size.
struct TUse {
  double CpuPercent = 0;
  long PeakKiB = 0;
};

std::map<std::string, TUse> Measure(const std::map<std::string, int>& AProcesses, std::chrono::seconds AWindow,
                                    const std::function<void()>& AMeanwhile) {
  std::map<std::string, TProcessUse> first;
  std::map<std::string, TUse> use;
  for (const auto& [name, pid] : AProcesses) {
    const auto now = ReadProcessUse(pid);
    if (!now) throw std::runtime_error(name + " is gone");
    first[name] = *now;
    use[name].PeakKiB = now->ResidentKiB;
  }
  const auto start = TClock::now();
  while (TClock::now() - start < AWindow) {
    if (AMeanwhile) {
      AMeanwhile();
    } else {
      std::this_thread::sleep_for(1s);
    }
    for (const auto& [name, pid] : AProcesses) {
      if (const auto now = ReadProcessUse(pid)) use[name].PeakKiB = std::max(use[name].PeakKiB, now->ResidentKiB);
    }
  }
  const double seconds = std::chrono::duration<double>(TClock::now() - start).count();
  for (const auto& [name, pid] : AProcesses) {
    const auto last = ReadProcessUse(pid);
    if (!last) throw std::runtime_error(name + " is gone");
    use[name].CpuPercent = (last->CpuSeconds - first[name].CpuSeconds) / seconds * 100.0;
  }
  return use;
}

void Report(const std::string& AWhen, const std::map<std::string, TUse>& AUse) {
  for (const auto& [name, use] : AUse) {
    std::printf("[ figure ] %s: %-12s CPU %.3f %% of a core, resident at most %.1f MB\n", AWhen.c_str(), name.c_str(),
                use.CpuPercent, static_cast<double>(use.PeakKiB) / 1024.0);
  }
  std::fflush(stdout);
}

// One program start of the student's (a build of theirs): /bin/true run to its end.
void StartOne(testing::TLinuxStation& AStation) {
  const pid_t pid = AStation.Start({"/bin/true"}, AStation.Student(), std::nullopt);
  while (!AStation.Ended(pid)) std::this_thread::sleep_for(200us);
}

TEST(IdleStationFigure, TheServiceAndStationDeskIdleBesideASleepingProcess) {
  if (const std::string why = TX11Station::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  testing::TempRoot root;
  nlohmann::json scenario = testing::LockScenario("unlocked");
  scenario["settings"]["i_am_alive_period"] = 10000;  // ms
  TX11Station station(root, scenario);
  // Settled: StationDesk is up and a few exchanges are done.
  std::this_thread::sleep_for(20s);
  testing::ChildProcess floor("/bin/sleep", {"100000"}, {}, root / "sleep.out");
  const std::map<std::string, int> processes = {{"stationkeeper", station.Service().Process().Pid()},
                                                {"stationdesk", station.DeskPid()},
                                                {"sleep", floor.Pid()}};
  const auto window = Window();
  std::cout << "[ figure ] window " << window.count() << " s, exchange period 10 s\n";
  Report("idle", Measure(processes, window, {}));

  // A stream of the student's program starts beside it: about 150 a second.
  int starts = 0;
  const auto use = Measure(processes, window, [&] {
    const auto second = TClock::now();
    while (TClock::now() - second < 1s) {
      StartOne(station.Linux());
      ++starts;
      std::this_thread::sleep_for(4ms);
    }
  });
  const double rate = starts / static_cast<double>(window.count());
  std::printf("[ figure ] beside %.0f program starts a second:\n", rate);
  Report("starts", use);
  const double perThousand = use.at("stationkeeper").CpuPercent / 100.0 / rate * 1000.0 * 1000.0;
  std::printf("[ figure ] the service's CPU per 1,000 program starts: %.1f ms\n", perThousand);
  EXPECT_GT(station.DeskPid(), 0) << "StationDesk ran all along";
}

}  // namespace
}  // namespace kestrum::bench
