// What the exec guard costs a program's start, and how fast a forbidden start is
// refused. It needs root: it moves into a mount namespace of its own
// (tests/support/linux_station) and mounts a tmpfs there, the only filesystem it
// marks, so that no execution of the machine ever waits on it.
//
//   exec_guard_bench                      every benchmark
//   exec_guard_bench --benchmark_filter=BM_AllowedStart
//
// BM_AllowedStart/0 and /1: posix_spawn and wait of a small program (a copy of
// /bin/true on the tmpfs), without and with the guard, in the same run. The
// guard judges the start by the full rule (the bench's children count as a
// user's processes, in a scope with 100 forbidden and 100 observed templates)
// with a warm cache. median_us: the median of one start.
// BM_ForbiddenStart/0: from posix_spawn of a forbidden program to its failure
// with EPERM, answered from the cache; /1: a file never seen before (a new copy
// each time), decided by the worker with the package database's look-up.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/linux/dpkg_version_info.h"
#include "platform/linux/linux_exec_guard.h"
#include "service/appcontrol/beholder.h"
#include "service/appcontrol/exec_guard_decision.h"
#include "tests/support/linux_station.h"

extern char** environ;

namespace kestrum {
namespace {

namespace fs = std::filesystem;
constexpr int kTemplates = 100;

TProcessTemplateList Templates(const std::string& AFitting) {
  TProcessTemplateList list;
  for (int i = 1; i <= kTemplates; ++i) {
    TProcessTemplate item;
    item.FId = i;
    item.FSimpleProcessTemplates.emplace_back().SetPathTemplate(i == 1 ? AFitting
                                                                       : "/opt/vendor" + std::to_string(i) + "/*");
    list.push_back(std::move(item));
  }
  return list;
}

// The errno of the execution (0: it ran), after waiting for the program.
int SpawnAndWait(const std::string& APath) {
  char* argv[] = {const_cast<char*>(APath.c_str()), nullptr};
  pid_t pid = 0;
  const int error = posix_spawn(&pid, APath.c_str(), nullptr, nullptr, argv, environ);
  if (error == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
  }
  return error;
}

class TGuardedFolder {
 public:
  TGuardedFolder() {
    if (const std::string why = testing::TLinuxStation::Unavailable(); !why.empty()) throw std::runtime_error(why);
    FFolder = fs::temp_directory_path() / ("exec-guard-bench-" + std::to_string(getpid()));
    fs::create_directories(FFolder);
    if (mount("tmpfs", FFolder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=755") != 0) {
      throw std::runtime_error("cannot mount a tmpfs");
    }
    Allowed = Install("allowed");
    Forbidden = Install("game");
    FDecision = std::make_unique<TExecGuardDecision>(TExecGuardDecisionContext{
        [](const TProcessInfo&) { return true; }, {},
        [this](const std::string& APath) { return TBeholder::FilteredVersionData(FVersions, APath); }});
    auto snapshot = std::make_shared<TAppControlSnapshot>();
    snapshot->Generation = 1;
    snapshot->Console = std::make_shared<const TScopeLists>(TScopeLists{1, Templates("*/game*"), Templates("*/x"), {}});
    FDecision->Publish(snapshot);
  }
  ~TGuardedFolder() {
    FGuard.Stop();
    umount2(FFolder.c_str(), MNT_DETACH);
    std::error_code ignored;
    fs::remove_all(FFolder, ignored);
  }

  std::string Install(const std::string& AName) const {
    const std::string target = FFolder + "/" + AName;
    fs::copy_file(fs::canonical("/bin/true"), target, fs::copy_options::overwrite_existing);
    chmod(target.c_str(), 0755);
    return target;
  }

  void Guard(bool AOn) {
    if (!AOn) {
      FGuard.Stop();
      return;
    }
    if (FGuard.Active()) return;
    platform::TExecGuardOptions options;
    options.MountPoints = {FFolder};
    platform::TExecGuardHandlers handlers;
    handlers.Judge = [this](const platform::TExecAttempt& AnAttempt) { return FDecision->Judge(AnAttempt); };
    handlers.Decide = [this](const platform::TExecAttempt& AnAttempt) { return FDecision->Decide(AnAttempt); };
    if (FGuard.Start(options, std::move(handlers)).Kind != platform::TExecGuardStart::TKind::Active) {
      throw std::runtime_error("the exec guard cannot start here");
    }
  }

  std::string Allowed;
  std::string Forbidden;

 private:
  std::string FFolder;
  platform::TDpkgVersionInfo FVersions{"/var/lib/dpkg"};
  std::unique_ptr<TExecGuardDecision> FDecision;
  platform::TLinuxExecGuard FGuard{platform::NoCensusSessions()};
};

TGuardedFolder& Folder() {
  static TGuardedFolder folder;
  return folder;
}

void ReportMedian(benchmark::State& AState, std::vector<double>& ATimes) {
  if (ATimes.empty()) return;
  std::nth_element(ATimes.begin(), ATimes.begin() + static_cast<std::ptrdiff_t>(ATimes.size() / 2), ATimes.end());
  AState.counters["median_us"] = ATimes[ATimes.size() / 2];
}

void BM_AllowedStart(benchmark::State& AState) {
  TGuardedFolder& folder = Folder();
  folder.Guard(AState.range(0) != 0);
  // A warm cache: the first start of the file was decided by the worker.
  if (SpawnAndWait(folder.Allowed) != 0) AState.SkipWithError("the allowed program does not start");
  std::vector<double> times;
  for (auto _ : AState) {
    const auto started = std::chrono::steady_clock::now();
    const int error = SpawnAndWait(folder.Allowed);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    AState.SetIterationTime(took.count());
    times.push_back(took.count() * 1e6);
    if (error != 0) AState.SkipWithError("the allowed program was refused");
  }
  ReportMedian(AState, times);
}
BENCHMARK(BM_AllowedStart)->Arg(0)->Arg(1)->Iterations(2000)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_ForbiddenStart(benchmark::State& AState) {
  TGuardedFolder& folder = Folder();
  folder.Guard(true);
  const bool fresh = AState.range(0) != 0;
  if (!fresh && SpawnAndWait(folder.Forbidden) != EPERM) AState.SkipWithError("the forbidden program starts");
  std::vector<double> times;
  int copy = 0;
  for (auto _ : AState) {
    std::string program = folder.Forbidden;
    if (fresh) {
      AState.PauseTiming();
      program = folder.Install("game-" + std::to_string(++copy));
      AState.ResumeTiming();
    }
    const auto started = std::chrono::steady_clock::now();
    const int error = SpawnAndWait(program);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    AState.SetIterationTime(took.count());
    times.push_back(took.count() * 1e6);
    if (error != EPERM) AState.SkipWithError("the forbidden program was not refused");
  }
  ReportMedian(AState, times);
}
BENCHMARK(BM_ForbiddenStart)->Arg(0)->Arg(1)->Iterations(1000)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kestrum

BENCHMARK_MAIN();
