// One round of the controlled-application monitor as the service runs it every
// three seconds: the station's real census (the Linux backend over /proc, with
// version data from the package database) and the check of every process
// against the server's templates. The benchmark starts 1,000 real processes of
// its own so the census has that many to read, and ends them at the end.
//
//   census_bench                      every benchmark
//   census_bench --benchmark_filter=BM_CensusRound/
//
// BM_CensusRound: cpu_time is the CPU of one round after the first (the first
// reads every process and its version data once; later rounds read what changed).
// BM_PlatformCensus: the platform's enumeration alone, the share of a round that
// is not the monitor's own. BM_PlatformCensusWithoutEvents: the same when every
// process has to be looked at again.
// BM_CensusRoundMemory: the resident size before and after 10,000 rounds, and
// how much more malloc holds after them.
// BM_ProcessStartsMemory: the same over 3,000 rounds that each follow the start
// of a process of an unprivileged user in a logind session, while another of
// that user's processes runs outside every session, so that every round asks
// sd-login about both. It needs root: the benchmark
// then makes a station of its own (tests/support/linux_station: a private mount
// namespace with sd-login's files), and is skipped otherwise.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/folders.h"
#include "platform/linux/proc_census.h"
#include "platform/platform.h"
#include "service/appcontrol/beholder.h"
#include "service/appcontrol/license_manager_data.h"
#include "service/appcontrol/license_manager_thread.h"
#include "tests/support/linux_station.h"

namespace kestrum {
namespace {

constexpr int kProcesses = 1000;
constexpr int kTemplates = 200;
constexpr int kMemoryRounds = 10000;
constexpr int kProcessStarts = 3000;
// Long enough to outlive every run; ended at the end of the program anyway.
constexpr const char* kChildSeconds = "1800";

// The bytes malloc has handed out and not taken back, in KiB: a leak of a few
// bytes per process shows here long before it shows in the resident size.
double HeapInUseKiB() { return static_cast<double>(::mallinfo2().uordblks) / 1024.0; }

// The resident size of this process in KiB.
double ResidentKiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * 4.0;
}

// Templates of the kind a lab server sends: paths with wildcards, some with
// alternatives, some on description, company or version. Only the first one
// fits the benchmark's processes (an observed application that is running).
TProcessTemplateList MakeTemplates(bool AForbidden) {
  TProcessTemplateList list;
  for (int i = 1; i <= kTemplates; ++i) {
    if ((i % 10 == 0) != AForbidden) continue;
    TProcessTemplate item;
    item.FId = i;
    TOneProcessTemplate& one = item.FSimpleProcessTemplates.emplace_back();
    const std::string n = std::to_string(i);
    switch (i % 4) {
      case 0:
        one.SetPathTemplate("/opt/vendor" + n + "/*/game" + n);
        break;
      case 1:
        one.SetPathTemplate(i == 1 ? "*/sleep" : "*/app" + n);
        break;
      case 2:
        one.SetPathTemplate("/usr/lib/tool" + n + "/*;*/tool" + n + "-bin;*/tool" + n + ".sh");
        one.SetNameTemplate("Tool " + n + "*");
        break;
      default:
        one.SetPathTemplate("*");
        one.SetCompanyTemplate("*Vendor " + n + " Ltd*");
        one.SetVersionTemplate(n + ".*");
        break;
    }
    list.push_back(std::move(item));
  }
  return list;
}

class TBenchStation {
 public:
  TBenchStation() : FPlatform(platform::CreateLinuxPlatform(platform::Folders::FromEnvironment())) {
    platform::IProcesses& processes = FPlatform->Processes();
    try {
      for (int i = 0; i < kProcesses; ++i) {
        platform::TLaunchRequest request;
        request.Program = "/bin/sleep";
        request.Arguments = {kChildSeconds};
        FChildren.push_back(processes.Launch(request));
      }
    } catch (...) {
      EndChildren();
      throw;
    }
    TBeholderContext census;
    census.Processes = &processes;
    census.VersionInfo = &FPlatform->VersionInfo();
    census.TerminalServices = &FPlatform->TerminalServices();
    FBeholder = std::make_unique<TBeholder>(std::move(census));
    FConsole.SetServerLists(MakeTemplates(true), MakeTemplates(false));
    TLicenseManagerContext context;
    BindBeholder(context, *FBeholder);
    context.ConsoleData = &FConsole;
    context.AddAppEvent = [this](std::string_view, std::int32_t, std::string_view) { ++FEvents; };
    FMonitor = std::make_unique<TLicenseManagerThread>(std::move(context));
  }

  ~TBenchStation() { EndChildren(); }

  void EndChildren() {
    platform::IProcesses& processes = FPlatform->Processes();
    const std::vector<platform::TProcessEntry> census = processes.List();
    for (const int pid : FChildren) {
      for (const platform::TProcessEntry& entry : census) {
        if (entry.Pid == pid) processes.Kill(pid, entry.StartTime, 2000);
      }
    }
    FChildren.clear();
  }

  TBenchStation(const TBenchStation&) = delete;
  TBenchStation& operator=(const TBenchStation&) = delete;

  // The census and the check of the console's scope: what one monitor round does
  // on a single-session station.
  std::size_t Round() {
    const std::vector<TProcessInfo> census = FBeholder->GetProcessList();
    FMonitor->CheckSession(census, FConsole, std::nullopt, -1);
    return census.size();
  }

  // The platform's part of a round alone: the enumeration over /proc.
  std::size_t PlatformCensus() { return FPlatform->Processes().List().size(); }
  std::size_t RunningObserved() { return FConsole.RunningObservedApps().size(); }
  int Events() const { return FEvents; }

 private:
  std::unique_ptr<platform::IPlatform> FPlatform;
  std::vector<int> FChildren;
  std::unique_ptr<TBeholder> FBeholder;
  TLicenseManagerData FConsole;
  std::unique_ptr<TLicenseManagerThread> FMonitor;
  int FEvents = 0;
};

TBenchStation* gStation = nullptr;
// The station of sd-login's files; nullptr when it cannot be made here.
testing::TLinuxStation* gSessions = nullptr;
std::string gNoSessions;

void BM_CensusRound(benchmark::State& AState) {
  gStation->Round();  // the first round reads everything once
  std::size_t processes = 0;
  for (auto _ : AState) {
    processes = gStation->Round();
    benchmark::DoNotOptimize(processes);
  }
  AState.counters["processes"] = static_cast<double>(processes);
  AState.counters["running_observed"] = static_cast<double>(gStation->RunningObserved());
}
BENCHMARK(BM_CensusRound)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_PlatformCensus(benchmark::State& AState) {
  for (auto _ : AState) benchmark::DoNotOptimize(gStation->PlatformCensus());
}
BENCHMARK(BM_PlatformCensus)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// What a round costs the platform without the kernel's process events (a
// service not running as root, or a round after the kernel dropped events): the
// stat line and the executable's identity of every process.
void BM_PlatformCensusWithoutEvents(benchmark::State& AState) {
  platform::TProcCensus census(platform::NoCensusSessions(), false);
  census.List();
  for (auto _ : AState) benchmark::DoNotOptimize(census.List().size());
}
BENCHMARK(BM_PlatformCensusWithoutEvents)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_CensusRoundMemory(benchmark::State& AState) {
  gStation->Round();
  const double before = ResidentKiB();
  const double heapBefore = HeapInUseKiB();
  for (auto _ : AState) benchmark::DoNotOptimize(gStation->Round());
  AState.counters["heap_growth_KiB"] = HeapInUseKiB() - heapBefore;
  const double after = ResidentKiB();
  AState.counters["rss_before_KiB"] = before;
  AState.counters["rss_after_KiB"] = after;
  AState.counters["rss_growth_KiB"] = after - before;
}
BENCHMARK(BM_CensusRoundMemory)->Unit(benchmark::kMillisecond)->Iterations(kMemoryRounds);

void EndProcess(testing::TLinuxStation& AStation, pid_t APid) {
  ::kill(APid, SIGKILL);
  while (!AStation.Ended(APid)) std::this_thread::sleep_for(std::chrono::microseconds(100));
}

void BM_ProcessStartsMemory(benchmark::State& AState) {
  if (gSessions == nullptr) {
    AState.SkipWithError(("no station of sd-login's files: " + gNoSessions).c_str());
    return;
  }
  testing::TLinuxStation& station = *gSessions;
  const testing::TLinuxStation::TUser user = station.Student();
  const std::string program = station.InstallProgram("/bin/sleep", "bench-sleep");
  const pid_t outside = station.Start({program, kChildSeconds}, user, std::nullopt);
  const auto startAndRound = [&] {
    const pid_t pid = station.Start({program, kChildSeconds}, user, "7");
    const std::size_t processes = gStation->Round();
    EndProcess(station, pid);
    return processes;
  };
  // The allocator settles first.
  for (int i = 0; i < 200; ++i) startAndRound();
  const double before = ResidentKiB();
  const double heapBefore = HeapInUseKiB();
  for (auto _ : AState) benchmark::DoNotOptimize(startAndRound());
  AState.counters["heap_growth_KiB"] = HeapInUseKiB() - heapBefore;
  const double after = ResidentKiB();
  EndProcess(station, outside);
  AState.counters["rss_before_KiB"] = before;
  AState.counters["rss_after_KiB"] = after;
  AState.counters["rss_growth_KiB"] = after - before;
}
BENCHMARK(BM_ProcessStartsMemory)->Unit(benchmark::kMillisecond)->Iterations(kProcessStarts);

}  // namespace
}  // namespace kestrum

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  try {
    // The namespace comes first, while this process runs no other thread.
    std::unique_ptr<kestrum::testing::TLinuxStation> sessions;
    kestrum::gNoSessions = kestrum::testing::TLinuxStation::Unavailable();
    if (kestrum::gNoSessions.empty()) {
      sessions = std::make_unique<kestrum::testing::TLinuxStation>();
      const auto& user = sessions->Student();
      sessions->AddSession(kestrum::testing::TLinuxStation::DisplaySession("7", user, ":93"));
      kestrum::gSessions = sessions.get();
    }
    kestrum::TBenchStation station;
    kestrum::gStation = &station;
    benchmark::RunSpecifiedBenchmarks();
    kestrum::gStation = nullptr;
    kestrum::gSessions = nullptr;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "census_bench: %s\n", e.what());
    return 1;
  }
  benchmark::Shutdown();
  return 0;
}
