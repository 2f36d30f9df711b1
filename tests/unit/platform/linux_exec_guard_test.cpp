// The fanotify exec guard as root, on a tmpfs mounted in the test's own mount
// namespace (a mark is global to the machine: nothing else is ever marked). Real
// executions of copies of small programs: a refused one fails with EPERM and
// never runs, an allowed one runs, a decision past its deadline lets the
// execution through, only the wanted filesystems are watched (also one mounted
// later), and what an attempt tells of its file and its process.
#include "platform/linux/linux_exec_guard.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/fanotify_probe.h"
#include "tests/support/child_process.h"
#include "tests/support/linux_station.h"
#include "tests/support/temp_root.h"

// The test's own environment, passed on to every spawned program.
extern char** environ;

namespace kestrum::platform {
namespace {

using namespace std::chrono_literals;
using testing::TempRoot;
using testing::TLinuxStation;
namespace fs = std::filesystem;

// Error is posix_spawn's result, which includes the errno of a failed exec. Status is filled in
// only when Error is 0 and otherwise stays -1.
struct TSpawned {
  int Error = 0;  // posix_spawn's: the execution's errno
  int Status = -1;
};

TSpawned Spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // args[0] is both the path given to posix_spawn and argv[0], so no PATH search takes place. The
  // vector ends with the required null entry.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  TSpawned result;
  pid_t pid = 0;
  result.Error = posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ);
  if (result.Error == 0) waitpid(pid, &result.Status, 0);
  return result;
}

class LinuxExecGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = TLinuxStation::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    if (const std::string why = testing::FanotifyPermissionsUnavailable(); !why.empty()) GTEST_SKIP() << why;
    FWatched = FRoot / "watched";
    FLater = FRoot / "later";
    FPlain = FRoot / "plain";
    for (const std::string& folder : {FWatched, FLater, FPlain}) fs::create_directories(folder);
    // Only "watched" gets its own tmpfs in SetUp. "later" is mounted by one test, and "plain"
    // stays on the temp root's filesystem, which is never marked.
    ASSERT_EQ(mount("tmpfs", FWatched.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=755"), 0);
    FMounted.push_back(FWatched);
    FTouch = Install("/usr/bin/touch", FWatched + "/touch");
    FRefused = Install("/usr/bin/touch", FWatched + "/game");
    FSlow = Install("/usr/bin/touch", FWatched + "/slow");
  }

  void TearDown() override {
    FGuard.Stop();
    // The guard is stopped before the tmpfs mounts are lazily detached, newest first. Stopping it
    // in TearDown also means it stops before FLock and the vectors, which are declared after
    // FGuard and so destroyed before it.
    for (auto it = FMounted.rbegin(); it != FMounted.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
  }

  static std::string Install(const std::string& source, const std::string& target) {
    // canonical resolves any symlink, so the real binary is copied. The copies in SetUp differ
    // only by name, and the names steer the Judge handler.
    fs::copy_file(fs::canonical(source), target, fs::copy_options::overwrite_existing);
    chmod(target.c_str(), 0755);
    return target;
  }

  TExecGuardStart StartGuard(std::vector<std::string> mountPoints) {
    TExecGuardOptions options;
    options.MountPoints = std::move(mountPoints);
    options.Deadline = 500ms;
    TExecGuardHandlers handlers;
    // Every attempt is recorded. "/game" is denied with a report, "/slow" is passed to Decide with
    // Later, and anything else gets the default answer, which the tests treat as allowed.
    handlers.Judge = [this](const TExecAttempt& attempt) -> TExecAnswer {
      std::lock_guard lock(FLock);
      FAttempts.push_back(attempt);
      if (attempt.Path.ends_with("/game")) return {TExecVerdict::Deny, "no games"};
      if (attempt.Path.ends_with("/slow")) return {TExecVerdict::Later, {}};
      return {};
    };
    handlers.Decide = [this](const TExecAttempt&) -> TExecAnswer {
      // Held until the test lets it go: far past the deadline.
      std::unique_lock lock(FLock);
      // The predicate wait returns as soon as ReleaseDecisions sets FReleased, even if the notify
      // came first. Otherwise it holds for 20 s, far past the 500 ms deadline, and then denies.
      FRelease.wait_for(lock, 20s, [this] { return FReleased; });
      return {TExecVerdict::Deny, "too late"};
    };
    handlers.Answered = [this](const TExecAttempt& attempt, const TExecAnswer& answer, bool late,
                               std::string_view why) {
      std::lock_guard lock(FLock);
      // The first test expects a single report after one refused and one allowed run.
      FReports.push_back({attempt.Path, answer.Report, late, std::string(why)});
    };
    return FGuard.Start(options, std::move(handlers));
  }

  void ReleaseDecisions() {
    {
      std::lock_guard lock(FLock);
      // The flag is set under the lock, so a Decide waiting on it cannot miss the change.
      FReleased = true;
    }
    FRelease.notify_all();
  }

  struct TReport {
    std::string Path;
    std::string Report;
    bool Late;
    std::string Why;
  };

  TempRoot FRoot;
  std::string FWatched, FLater, FPlain, FTouch, FRefused, FSlow;
  std::vector<std::string> FMounted;
  TLinuxExecGuard FGuard{NoCensusSessions()};
  std::mutex FLock;
  std::condition_variable FRelease;
  bool FReleased = false;
  std::vector<TExecAttempt> FAttempts;
  std::vector<TReport> FReports;
};

TEST_F(LinuxExecGuardTest, ARefusedProgramNeverRunsAndAnAllowedOneDoes) {
  ASSERT_EQ(StartGuard({FWatched}).Kind, TExecGuardStart::TKind::Active);
  const std::string refusedMarker = FPlain + "/refused-ran";
  const std::string allowedMarker = FPlain + "/allowed-ran";
  // A refused program fails in exec itself with EPERM, and touch never creates its marker.
  EXPECT_EQ(Spawn({FRefused, refusedMarker}).Error, EPERM);
  EXPECT_FALSE(fs::exists(refusedMarker));
  const TSpawned allowed = Spawn({FTouch, allowedMarker});
  EXPECT_EQ(allowed.Error, 0);
  EXPECT_EQ(allowed.Status, 0);
  EXPECT_TRUE(fs::exists(allowedMarker));

  std::lock_guard lock(FLock);
  ASSERT_EQ(FReports.size(), 1u);
  EXPECT_EQ(FReports[0].Path, FRefused);
  EXPECT_EQ(FReports[0].Report, "no games");
  EXPECT_FALSE(FReports[0].Late);
}

TEST_F(LinuxExecGuardTest, ADecisionPastItsDeadlineLetsTheExecutionThrough) {
  ASSERT_EQ(StartGuard({FWatched}).Kind, TExecGuardStart::TKind::Active);
  const std::string marker = FPlain + "/slow-ran";
  const auto started = std::chrono::steady_clock::now();
  const TSpawned slow = Spawn({FSlow, marker});
  const auto took = std::chrono::steady_clock::now() - started;
  // Releasing Decide only after the spawn returns proves the execution went ahead without the
  // decision. The late "too late" answer is then reported with Late set.
  ReleaseDecisions();
  EXPECT_EQ(slow.Error, 0);
  EXPECT_TRUE(fs::exists(marker));
  // It waited for the deadline, not for the decision (held for 20 s).
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 15s);
  ASSERT_TRUE(testing::WaitUntil(
      [this] {
        std::lock_guard lock(FLock);
        return !FReports.empty();
      },
      5s));
  std::lock_guard lock(FLock);
  EXPECT_TRUE(FReports[0].Late);
  EXPECT_EQ(FReports[0].Path, FSlow);
  EXPECT_NE(FReports[0].Why.find("no decision within 500 ms"), std::string::npos) << FReports[0].Why;
}

TEST_F(LinuxExecGuardTest, OnlyTheWantedFilesystemsAreWatchedAlsoOneMountedLater) {
  ASSERT_EQ(StartGuard({FWatched, FLater}).Kind, TExecGuardStart::TKind::Active);
  // Programs of the machine's filesystems never reach the guard.
  EXPECT_EQ(Spawn({"/bin/true"}).Error, 0);
  // A copy named "game" outside the marked filesystems runs, because Judge is never asked about
  // it.
  const std::string outside = Install("/usr/bin/touch", FPlain + "/game");
  EXPECT_EQ(Spawn({outside, FPlain + "/outside-ran"}).Error, 0);
  EXPECT_TRUE(fs::exists(FPlain + "/outside-ran"));

  ASSERT_EQ(mount("tmpfs", FLater.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=755"), 0);
  FMounted.push_back(FLater);
  const std::string later = Install("/usr/bin/touch", FLater + "/game");
  // The mark follows the mount table's change (a start before that runs).
  int tries = 0;
  std::string marker;
  // The mark on the newly mounted filesystem arrives only after the guard sees the mount table
  // change, so the run is retried until it fails with EPERM. Each try gets a fresh marker, so the
  // last one must not exist.
  EXPECT_TRUE(testing::WaitUntil(
      [&] {
        marker = FPlain + "/later-ran-" + std::to_string(++tries);
        return Spawn({later, marker}).Error == EPERM;
      },
      10s));
  EXPECT_FALSE(fs::exists(marker));

  std::lock_guard lock(FLock);
  for (const TExecAttempt& attempt : FAttempts) {
    // Every recorded attempt must lie under one of the two watched mount points.
    EXPECT_TRUE(attempt.Path.starts_with(FWatched + "/") || attempt.Path.starts_with(FLater + "/")) << attempt.Path;
  }
}

TEST_F(LinuxExecGuardTest, AnAttemptNamesTheFileAndTheProcessAsTheCensusWould) {
  ASSERT_EQ(StartGuard({FWatched}).Kind, TExecGuardStart::TKind::Active);
  // The same file under a second name.
  const std::string link = FWatched + "/second-name";
  // A hard link shares the inode. The attempt must give the name that was executed, with the
  // shared file's device and inode.
  ASSERT_EQ(::link(FTouch.c_str(), link.c_str()), 0);
  ASSERT_EQ(Spawn({link, FPlain + "/linked"}).Error, 0);

  struct stat file {};
  // The stat comes after link(), which changes the file's ctime, so the nanosecond ChangeTime
  // compared below is the current one.
  ASSERT_EQ(stat(FTouch.c_str(), &file), 0);
  struct stat self {};
  ASSERT_EQ(stat("/proc/self/exe", &self), 0);
  std::lock_guard lock(FLock);
  ASSERT_EQ(FAttempts.size(), 1u);
  const TExecAttempt& attempt = FAttempts[0];
  EXPECT_EQ(attempt.Path, link);
  EXPECT_EQ(attempt.Device, static_cast<std::uint64_t>(file.st_dev));
  EXPECT_EQ(attempt.Inode, static_cast<std::uint64_t>(file.st_ino));
  EXPECT_EQ(attempt.ChangeTime, static_cast<std::int64_t>(file.st_ctim.tv_sec) * 1'000'000'000 + file.st_ctim.tv_nsec);
  // The attempt belongs to the spawned child, owned by root, not to the test process.
  EXPECT_NE(attempt.Pid, getpid());
  EXPECT_EQ(attempt.Uid, 0u);
  EXPECT_NE(attempt.Start, 0u);
  // Until the execution succeeds the process still runs what spawned it.
  EXPECT_EQ(attempt.RunningInode, static_cast<std::uint64_t>(self.st_ino));
}

TEST_F(LinuxExecGuardTest, ASecondStartIsRefusedAndAStoppedGuardLetsEverythingRun) {
  ASSERT_EQ(StartGuard({FWatched}).Kind, TExecGuardStart::TKind::Active);
  // A second start fails and leaves the first guard running; once stopped, even the refused
  // program runs.
  EXPECT_EQ(StartGuard({FWatched}).Kind, TExecGuardStart::TKind::Failed);
  EXPECT_TRUE(FGuard.Active());
  FGuard.Stop();
  EXPECT_FALSE(FGuard.Active());
  EXPECT_EQ(Spawn({FRefused, FPlain + "/after-stop"}).Error, 0);
  EXPECT_TRUE(fs::exists(FPlain + "/after-stop"));
}

}  // namespace
}  // namespace kestrum::platform
