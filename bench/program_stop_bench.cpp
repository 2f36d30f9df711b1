// From a forbidden program's start to its end: the controlled-application
// monitor on the linux backend (the real census over /proc and the kernel's
// process events, sd-login's sessions, the real kill), a program of an
// unprivileged user started in a logind session. Beside it, the same monitor
// left to its plain rounds, one every 3 s, as it was before a program's start
// brought a round forward.
//
//   program_stop_bench                  (as root: it makes a station of its own)
//
// BM_ForbiddenProgramLife/1: woken by the start (goal: below 50 ms).
// BM_ForbiddenProgramLife/0: the plain 3 s rounds; a start comes at any moment
// of a round's period, so about 1.5 s on average and up to 3 s.
// Each reports the mean (real time), the median ("median_ms"), the 9th decile
// ("p90_ms") and the longest ("longest_ms") of its runs.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/folders.h"
#include "platform/platform.h"
#include "service/appcontrol/beholder.h"
#include "service/appcontrol/license_manager_data.h"
#include "service/appcontrol/license_manager_thread.h"
#include "tests/support/linux_station.h"

namespace kestrum {
namespace {

using namespace std::chrono_literals;

testing::TLinuxStation* gStation = nullptr;
std::string gNoStation;
platform::IPlatform* gPlatform = nullptr;

// The monitor as the service runs it, with "*/game" forbidden.
class TMonitor {
 public:
  explicit TMonitor(bool AWake) {
    TBeholderContext census;
    census.Processes = &gPlatform->Processes();
    census.VersionInfo = &gPlatform->VersionInfo();
    census.TerminalServices = &gPlatform->TerminalServices();
    FBeholder = std::make_unique<TBeholder>(std::move(census));
    TProcessTemplate game;
    game.FId = 8;
    game.FSimpleProcessTemplates.emplace_back().SetPathTemplate("*/game");
    FConsole.SetServerLists({game}, {});
    TLicenseManagerContext context;
    BindBeholder(context, *FBeholder);
    if (!AWake) context.WatchStarts = {};
    context.ConsoleData = &FConsole;
    context.ActiveConsoleSessionId = [] { return std::int64_t{7}; };
    context.Period = 3s;
    FMonitor = std::make_unique<TLicenseManagerThread>(std::move(context));
    FMonitor->Resume();
  }

 private:
  std::unique_ptr<TBeholder> FBeholder;
  TLicenseManagerData FConsole;
  std::unique_ptr<TLicenseManagerThread> FMonitor;
};

void BM_ForbiddenProgramLife(benchmark::State& AState) {
  if (gStation == nullptr) {
    AState.SkipWithError(("no station of sd-login's files: " + gNoStation).c_str());
    return;
  }
  testing::TLinuxStation& station = *gStation;
  const std::string game = station.InstallProgram("/bin/sleep", "game");
  TMonitor monitor(AState.range(0) != 0);
  std::this_thread::sleep_for(500ms);  // its first round is over
  // Starts come at any moment of a round's period.
  std::mt19937 random(26);
  std::uniform_int_distribution<int> pause(0, AState.range(0) != 0 ? 300 : 3000);
  std::vector<double> lives;
  for (auto _ : AState) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = station.Start({game, "60"}, station.Student(), "7");
    while (!station.Ended(pid)) {
      if (std::chrono::steady_clock::now() - start > 20s) {
        ::kill(pid, SIGKILL);
        while (!station.Ended(pid)) std::this_thread::sleep_for(1ms);
        AState.SkipWithError("the forbidden program was not stopped within 20 s");
        return;
      }
      std::this_thread::sleep_for(100us);
    }
    const std::chrono::duration<double> lived = std::chrono::steady_clock::now() - start;
    AState.SetIterationTime(lived.count());
    lives.push_back(lived.count() * 1000.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
  }
  std::sort(lives.begin(), lives.end());
  if (lives.empty()) return;
  AState.counters["median_ms"] = lives[lives.size() / 2];
  AState.counters["p90_ms"] = lives[lives.size() * 9 / 10];
  AState.counters["longest_ms"] = lives.back();
}
BENCHMARK(BM_ForbiddenProgramLife)->Arg(1)->Iterations(40)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ForbiddenProgramLife)->Arg(0)->Iterations(12)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrum

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  try {
    // The namespace comes first, while this process runs no other thread.
    std::unique_ptr<kestrum::testing::TLinuxStation> station;
    kestrum::gNoStation = kestrum::testing::TLinuxStation::Unavailable();
    if (kestrum::gNoStation.empty()) {
      station = std::make_unique<kestrum::testing::TLinuxStation>();
      station->AddSession(kestrum::testing::TLinuxStation::DisplaySession("7", station->Student(), ":93"));
      kestrum::gStation = station.get();
    }
    const auto platform = kestrum::platform::CreateLinuxPlatform(kestrum::platform::Folders::FromEnvironment());
    kestrum::gPlatform = platform.get();
    benchmark::RunSpecifiedBenchmarks();
    kestrum::gStation = nullptr;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "program_stop_bench: %s\n", e.what());
    return 1;
  }
  benchmark::Shutdown();
  return 0;
}
