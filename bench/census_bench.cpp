// One round of the controlled-application monitor as the service runs it every
// three seconds: the station's real census (the Linux backend over /proc, with
// version data from the package database) and the check of every process
// against the server's templates. The benchmark starts 1,000 real processes of
// its own so the census has that many to read, and ends them at the end.
//
//   census_bench                      both benchmarks
//   census_bench --benchmark_filter=BM_CensusRound/
//
// BM_CensusRound: cpu_time is the CPU of one round after the first (the first
// reads every process and its version data once; later rounds read what changed).
// BM_PlatformCensus: the platform's enumeration alone, the share of a round that
// is not the monitor's own.
// BM_CensusRoundMemory: the resident size before and after 10,000 rounds.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/folders.h"
#include "platform/platform.h"
#include "service/appcontrol/beholder.h"
#include "service/appcontrol/license_manager_data.h"
#include "service/appcontrol/license_manager_thread.h"

namespace kestrum {
namespace {

constexpr int kProcesses = 1000;
constexpr int kTemplates = 200;
constexpr int kMemoryRounds = 10000;
// Long enough to outlive every run; ended at the end of the program anyway.
constexpr const char* kChildSeconds = "1800";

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

void BM_CensusRoundMemory(benchmark::State& AState) {
  gStation->Round();
  const double before = ResidentKiB();
  for (auto _ : AState) benchmark::DoNotOptimize(gStation->Round());
  const double after = ResidentKiB();
  AState.counters["rss_before_KiB"] = before;
  AState.counters["rss_after_KiB"] = after;
  AState.counters["rss_growth_KiB"] = after - before;
}
BENCHMARK(BM_CensusRoundMemory)->Unit(benchmark::kMillisecond)->Iterations(kMemoryRounds);

}  // namespace
}  // namespace kestrum

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  try {
    kestrum::TBenchStation station;
    kestrum::gStation = &station;
    benchmark::RunSpecifiedBenchmarks();
    kestrum::gStation = nullptr;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "census_bench: %s\n", e.what());
    return 1;
  }
  benchmark::Shutdown();
  return 0;
}
