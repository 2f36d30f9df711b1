// What the exec guard costs a program's start, and how fast a forbidden start is
// refused. It needs root: it moves into a mount namespace of its own
// (tests/support/linux_station) and mounts a tmpfs there, the only filesystem it
// marks, so that no execution of the machine ever waits on it.
//
//   exec_guard_bench                      every benchmark
//   exec_guard_bench --benchmark_filter=BM_AllowedStart
//
// BM_AllowedStart: posix_spawn and wait of a small program (a copy of /bin/true),
// in turn from the watched tmpfs and from the machine's unwatched temporary
// folder, so both see the same load. The guard judges the start by the full
// rule (the bench's children count as a user's processes, in a scope with 100
// forbidden and 100 observed templates) with a warm cache. The medians of one
// start with and without the guard, and their difference (added_median_us).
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
    // The same program on the machine's own temporary folder, which is never marked.
    Unwatched = FFolder + "-unwatched";
    fs::copy_file(Allowed, Unwatched, fs::copy_options::overwrite_existing);
    chmod(Unwatched.c_str(), 0755);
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
    fs::remove(Unwatched, ignored);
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

  TExecGuardDecision& Decision() { return *FDecision; }

  std::string Allowed;
  std::string Forbidden;
  std::string Unwatched;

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

void ReportMedian(benchmark::State& AState, std::vector<double>& ATimes, const char* AName = "median_us") {
  if (ATimes.empty()) return;
  std::nth_element(ATimes.begin(), ATimes.begin() + static_cast<std::ptrdiff_t>(ATimes.size() / 2), ATimes.end());
  AState.counters[AName] = ATimes[ATimes.size() / 2];
}

void BM_AllowedStart(benchmark::State& AState) {
  TGuardedFolder& folder = Folder();
  folder.Guard(true);
  // A warm cache: the first start of the file was decided by the worker.
  if (SpawnAndWait(folder.Allowed) != 0) AState.SkipWithError("the allowed program does not start");
  std::vector<double> guarded;
  std::vector<double> unguarded;
  bool guardedFirst = true;
  for (auto _ : AState) {
    // The same program from a watched and from an unwatched filesystem, in turn,
    // so that both see the same load of the machine.
    double took[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
      const bool watched = (i == 0) == guardedFirst;
      const auto started = std::chrono::steady_clock::now();
      const int error = SpawnAndWait(watched ? folder.Allowed : folder.Unwatched);
      took[watched ? 0 : 1] = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      if (error != 0) AState.SkipWithError("the allowed program was refused");
    }
    guardedFirst = !guardedFirst;
    AState.SetIterationTime(took[0]);
    guarded.push_back(took[0] * 1e6);
    unguarded.push_back(took[1] * 1e6);
  }
  ReportMedian(AState, unguarded, "without_guard_median_us");
  ReportMedian(AState, guarded, "with_guard_median_us");
  if (AState.counters.count("with_guard_median_us") > 0) {
    AState.counters["added_median_us"] =
        AState.counters["with_guard_median_us"].value - AState.counters["without_guard_median_us"].value;
  }
}
BENCHMARK(BM_AllowedStart)->Iterations(2000)->UseManualTime()->Unit(benchmark::kMicrosecond);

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

// The answering thread's own share of an allowed start: Judge over a warm cache
// (a user's process in a scope with 200 templates), without the kernel's round trip.
void BM_JudgeWarm(benchmark::State& AState) {
  TGuardedFolder& folder = Folder();
  // Judge is the answering thread's alone: that thread is stopped here.
  folder.Guard(false);
  TExecGuardDecision& decision = folder.Decision();
  platform::TExecAttempt attempt;
  attempt.Pid = 4000;
  attempt.Uid = 1000;
  attempt.SessionId = 2;
  attempt.Path = folder.Allowed;
  attempt.Device = 2049;
  attempt.Inode = 77;
  decision.Decide(attempt);
  if (decision.Judge(attempt).Verdict != platform::TExecVerdict::Allow) AState.SkipWithError("not answered");
  for (auto _ : AState) benchmark::DoNotOptimize(decision.Judge(attempt));
}
BENCHMARK(BM_JudgeWarm)->Unit(benchmark::kNanosecond);

}  // namespace
}  // namespace kestrum

BENCHMARK_MAIN();
