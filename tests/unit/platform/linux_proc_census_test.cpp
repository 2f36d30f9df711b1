// The census over /proc: the stat line's fields, and real child processes found,
// followed from round to round and left out once they end.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/proc_census.h"
#include "platform/linux/proc_stat.h"
#include "platform/linux/process_launcher.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_root.h"

namespace kestrum::platform {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::TempRoot;
using testing::WaitUntil;

TEST(ProcStatTest, ReadsStateAndStartTimeAfterTheCommandName) {
  struct Case {
    const char* Line;
    std::optional<char> State;
    std::uint64_t Start;
    const char* Name;
  };
  // The rest of a stat line after the state. Counting the pid as field 1, the value 987654 is
  // field 22, the kernel's starttime, which ParseStat must return.
  const std::string tail = " 1 1 1 0 -1 4194560 100 0 0 0 0 0 0 0 20 0 1 0 987654 8192 100 18446744073709551615\n";
  const std::string plain = "42 (sleep) S" + tail;
  const std::string spaced = "42 (my prog) R" + tail;
  const std::string tricky = "42 (a) b (c)) Z" + tail;  // a name may hold ") "
  // The name reaches the last closing parenthesis, so "a) b (c)" is read whole. The failing rows
  // lack that parenthesis, have too few fields, hold a start time with a letter, or are empty.
  const Case cases[] = {
      {plain.c_str(), 'S', 987654, "sleep"},
      {spaced.c_str(), 'R', 987654, "my prog"},
      {tricky.c_str(), 'Z', 987654, "a) b (c)"},
      {"42 (sleep S 1 2", std::nullopt, 0, ""},     // no closing parenthesis
      {"42 (sleep) S 1 2 3", std::nullopt, 0, ""},  // cut short
      {"42 (x) S 1 1 1 0 -1 4 100 0 0 0 0 0 0 0 20 0 1 0 12x4", std::nullopt, 0, ""},
      {"", std::nullopt, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Line);
    const auto stat = proc::ParseStat(c.Line);
    ASSERT_EQ(stat.has_value(), c.State.has_value());
    // A failed parse has no fields to compare.
    if (!stat) continue;
    EXPECT_EQ(stat->State, *c.State);
    EXPECT_EQ(stat->StartTime, c.Start);
    EXPECT_EQ(stat->Name, c.Name);
  }
}

TEST(ProcStatTest, ReadsTheRealUidAndTheBootTime) {
  // The real uid is the first number after "Uid:", here 1000, not the effective 0 that follows. A
  // missing or non-numeric line gives nothing.
  EXPECT_EQ(proc::ParseRealUid("Name:\tx\nUmask:\t0022\nUid:\t1000\t0\t0\t0\nGid:\t5\t5\t5\t5\n"), 1000u);
  EXPECT_EQ(proc::ParseRealUid("Name:\tx\nGid:\t5\t5\t5\t5\n"), std::nullopt);
  EXPECT_EQ(proc::ParseRealUid("Uid:\tabc\n"), std::nullopt);
  // The boot time is the number after "btime" in /proc/stat, and nothing without that line.
  EXPECT_EQ(proc::ParseBootTime("cpu  1 2 3\nintr 5 6\nbtime 1700000000\nprocesses 9\n"), 1700000000);
  EXPECT_EQ(proc::ParseBootTime("cpu  1 2 3\n"), std::nullopt);
}

class ProcCensusTest : public ::testing::Test {
 protected:
  // /bin/sleep, once it runs the program (posix_spawn returns before the exec).
  std::unique_ptr<ChildProcess> StartSleep() {
    // Each child writes to its own numbered log under FRoot.
    auto child = std::make_unique<ChildProcess>("/bin/sleep", std::vector<std::string>{"30"},
                                                std::map<std::string, std::string>{},
                                                FRoot / ("child" + std::to_string(++FChildren) + ".log"));
    // Comparing with the resolved path keeps this check working where /bin/sleep is a link.
    EXPECT_TRUE(WaitUntil([&] { return Executable(child->Pid()) == RealPath("/bin/sleep"); }, 5s));
    return child;
  }

  // A sleep of a user other than root: "nobody" when this test is root.
  pid_t StartUserSleep() {
    // Not root: a child of the test already runs as a non-root user.
    if (getuid() != 0) {
      FUserChild = StartSleep();
      return FUserChild->Pid();
    }
    TLaunchPlan plan;
    plan.Program = "/bin/sleep";
    plan.Arguments = {"30"};
    // Without a "nobody" account this gives -1, which every caller rejects with ASSERT_GT.
    plan.User = LookUpLaunchUser("nobody");
    if (!plan.User) return -1;
    // This pid has no ChildProcess around it, so TearDown kills it.
    FNobody = StartProgram(plan);
    return FNobody;
  }

  void TearDown() override {
    if (FNobody > 0) kill(FNobody, SIGKILL);
  }

  // Reads the target of /proc/pid/exe, or empty if unreadable. readlink adds no terminator, so the
  // returned length sizes the string.
  static std::string Executable(int pid) {
    char buffer[PATH_MAX];
    const ssize_t length = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buffer, sizeof buffer);
    return length > 0 ? std::string(buffer, static_cast<std::size_t>(length)) : std::string();
  }

  static std::string RealPath(const char* path) {
    // With a null buffer, realpath allocates its result, which is freed after copying. A path that
    // cannot be resolved gives an empty string.
    char* real = realpath(path, nullptr);
    std::string resolved = real ? real : "";
    free(real);
    return resolved;
  }

  // Device and inode of a file, as the census gives them for a process running it.
  static std::pair<std::uint64_t, std::uint64_t> FileId(const std::string& path) {
    struct stat info {};
    // A file that cannot be stat'ed gives {0, 0}.
    if (stat(path.c_str(), &info) != 0) return {0, 0};
    return {info.st_dev, info.st_ino};
  }

  // A copy of a program of the system, runnable, at a path below the test's root.
  std::string Install(const char* program, const std::string& relative) {
    const std::string target = FRoot / relative;
    std::filesystem::create_directories(std::filesystem::path(target).parent_path());
    // A copy, not a link, so the program has a device and inode of its own.
    std::filesystem::copy_file(RealPath(program), target, std::filesystem::copy_options::overwrite_existing);
    chmod(target.c_str(), 0755);
    return target;
  }

  static std::optional<TProcessEntry> Find(const std::vector<TProcessEntry>& entries, int pid) {
    const auto found = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.Pid == pid; });
    if (found == entries.end()) return std::nullopt;
    return *found;
  }

  TempRoot FRoot;
  int FChildren = 0;
  std::unique_ptr<ChildProcess> FUserChild;
  pid_t FNobody = -1;
};

TEST_F(ProcCensusTest, FindsAChildWithItsPathOwnerAndStart) {
  TProcCensus census(NoCensusSessions());
  auto child = StartSleep();
  // Taken after the child is running, so the 5 second margin below covers a start slightly earlier
  // than this.
  const auto before = std::time(nullptr);
  const auto entries = census.List();
  const auto entry = Find(entries, child->Pid());
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->Path, RealPath("/bin/sleep"));
  EXPECT_EQ(entry->Uid, getuid());
  const passwd* self = getpwuid(getuid());
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(entry->User, self->pw_name);
  // StartTime is the raw stat value in ticks since boot. StartTimeUnix is the date derived from
  // it.
  EXPECT_EQ(entry->StartTime, proc::ReadStat(child->Pid())->StartTime);
  EXPECT_GT(entry->StartTime, 0u);
  // The kernel counts in ticks after boot; the date is within seconds of now.
  EXPECT_NEAR(static_cast<double>(entry->StartTimeUnix), static_cast<double>(before), 5.0);
  EXPECT_EQ(entry->SessionId, 0u);
  // Device and inode are those of the resolved file, not of any link to it.
  EXPECT_EQ(std::make_pair(entry->ExeDevice, entry->ExeInode), FileId(RealPath("/bin/sleep")));

  // This very process is there too, and the list holds each pid once.
  EXPECT_TRUE(Find(entries, getpid()));
  // Once sorted, a repeated pid would sit next to itself, so adjacent_find returning end proves
  // each pid appears once.
  std::vector<int> pids;
  for (const auto& e : entries) pids.push_back(e.Pid);
  std::sort(pids.begin(), pids.end());
  EXPECT_EQ(std::adjacent_find(pids.begin(), pids.end()), pids.end());
}

TEST_F(ProcCensusTest, LaterRoundsSeeNewChildrenAndDropEndedOnes) {
  TProcCensus census(NoCensusSessions());
  auto first = StartSleep();
  const auto firstEntry = Find(census.List(), first->Pid());
  ASSERT_TRUE(firstEntry);

  auto second = StartSleep();
  first->Signal(SIGKILL);
  // Ended but not yet reaped: no longer a running process.
  ASSERT_TRUE(WaitUntil([&] { return proc::ReadStat(first->Pid())->State == 'Z'; }, 5s));
  auto round = census.List();
  // The zombie is left out even though its /proc entry still exists.
  EXPECT_FALSE(Find(round, first->Pid()));
  const auto secondEntry = Find(round, second->Pid());
  ASSERT_TRUE(secondEntry);
  EXPECT_EQ(secondEntry->Path, RealPath("/bin/sleep"));

  ASSERT_TRUE(first->Wait(5s));
  // After reaping, the pid is gone from /proc as well.
  EXPECT_FALSE(Find(census.List(), first->Pid()));
  // What was kept of the second child is the same in every round.
  const auto again = Find(census.List(), second->Pid());
  ASSERT_TRUE(again);
  // A later round gives the same start time and path for the second child.
  EXPECT_EQ(again->StartTime, secondEntry->StartTime);
  EXPECT_EQ(again->Path, secondEntry->Path);
}

TEST_F(ProcCensusTest, AProcessThatRunsAnotherProgramIsReadAgain) {
  TProcCensus census(NoCensusSessions());
  // A shell that waits for a line, then becomes sleep under the same pid.
  const std::string fifo = FRoot / "go";
  // The shell's read blocks on the FIFO until the test writes a line, so the exec happens exactly
  // when the test chooses.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // "$0" is the FIFO path, passed after the script.
  ChildProcess shell("/bin/sh", {"-c", "read line < \"$0\"; exec /bin/sleep 30", fifo}, {}, FRoot / "shell.log");
  ASSERT_TRUE(WaitUntil([&] { return Executable(shell.Pid()) == RealPath("/bin/sh"); }, 5s));
  const auto before = Find(census.List(), shell.Pid());
  ASSERT_TRUE(before);
  EXPECT_NE(before->Path, RealPath("/bin/sleep"));

  { std::ofstream(fifo) << "go\n"; }
  ASSERT_TRUE(WaitUntil([&] { return Executable(shell.Pid()) == RealPath("/bin/sleep"); }, 5s));
  const auto after = Find(census.List(), shell.Pid());
  ASSERT_TRUE(after);
  // Same pid, same start time: only the path says the program changed, so the census must read the
  // program again rather than keep the earlier one.
  EXPECT_EQ(after->StartTime, before->StartTime);
  EXPECT_EQ(after->Path, RealPath("/bin/sleep"));
}

TEST_F(ProcCensusTest, AnExecOfAnotherFileOfTheSameNameIsANewProgramForEitherKindOfRound) {
  // Two programs called "game": after the exec the command name is the same, the file is not.
  const std::string first = Install("/bin/sh", "a/game");
  const std::string second = Install("/bin/sleep", "b/game");
  const std::string fifo = FRoot / "go3";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // true: rounds fed by the kernel's process events; false: rounds that read all of /proc.
  TProcCensus fed(NoCensusSessions(), true);
  TProcCensus full(NoCensusSessions(), false);
  // The copied sh execs the copied sleep, whose path is "$1", with the argument 30.
  ChildProcess game(first, {"-c", "read line < \"$0\"; exec \"$1\" 30", fifo, second}, {}, FRoot / "game.log");
  ASSERT_TRUE(WaitUntil([&] { return Executable(game.Pid()) == first; }, 5s));
  std::map<TProcCensus*, std::uint64_t> starts;
  for (TProcCensus* census : {&fed, &full}) {
    const auto before = Find(census->List(), game.Pid());
    ASSERT_TRUE(before);
    EXPECT_EQ(before->Path, first);
    EXPECT_EQ(std::make_pair(before->ExeDevice, before->ExeInode), FileId(first));
    starts[census] = before->StartTime;
  }

  { std::ofstream(fifo) << "go\n"; }
  ASSERT_TRUE(WaitUntil([&] { return Executable(game.Pid()) == second; }, 5s));
  // The stat command name is "game" both before and after, so only the file's path and identity
  // tell the two programs apart.
  ASSERT_EQ(proc::ReadStat(game.Pid())->Name, "game");
  for (TProcCensus* census : {&fed, &full}) {
    SCOPED_TRACE(census == &fed ? "fed by events (when root)" : "reading everything");
    const auto after = Find(census->List(), game.Pid());
    ASSERT_TRUE(after);
    // Each census keeps the start time it saw before the exec.
    EXPECT_EQ(after->StartTime, starts[census]);
    EXPECT_EQ(after->Path, second);
    EXPECT_EQ(std::make_pair(after->ExeDevice, after->ExeInode), FileId(second));
  }
}

TEST_F(ProcCensusTest, AProgramReplacedOnDiskIsStillTheFileItRuns) {
  const std::string program = Install("/bin/sleep", "bin/game");
  const auto original = FileId(program);
  TProcCensus census(NoCensusSessions());
  ChildProcess game(program, {"30"}, {}, FRoot / "game.log");
  ASSERT_TRUE(WaitUntil([&] { return Executable(game.Pid()) == program; }, 5s));
  ASSERT_TRUE(Find(census.List(), game.Pid()));

  // A package upgrade: the new file is renamed over the old one.
  const std::string fresh = Install("/bin/sleep", "bin/game.new");
  // The rename gives the path a new inode while the process keeps running the old file.
  // /proc/pid/exe now ends in " (deleted)".
  ASSERT_EQ(std::rename(fresh.c_str(), program.c_str()), 0);
  ASSERT_EQ(Executable(game.Pid()), program + " (deleted)");
  ASSERT_NE(FileId(program), original);
  // later sees the process for the first time only after the replacement, so it learns path and
  // file id from the running process alone.
  TProcCensus later(NoCensusSessions(), false);
  for (TProcCensus* round : {&census, &later}) {
    const auto entry = Find(round->List(), game.Pid());
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->Path, program) << "the same path, not a new program";
    // The path without the " (deleted)" suffix, but the device and inode of the file still
    // running.
    EXPECT_EQ(std::make_pair(entry->ExeDevice, entry->ExeInode), original);
  }
}

TEST_F(ProcCensusTest, ProcessesOutsideASessionTakeTheirOwnersDisplaySession) {
  const pid_t child = StartUserSleep();
  ASSERT_GT(child, 0);
  struct Case {
    const char* What;
    std::optional<std::uint32_t> Own;      // the child's own session
    std::optional<std::uint32_t> Display;  // its owner's display session
    std::uint32_t Expected;
  };
  // The process's own session wins. Without one, its owner's display session is used; without
  // either, the result is 0.
  const Case cases[] = {
      {"own session", 4, 9, 4},
      {"display session of the owner", std::nullopt, 9, 9},
      {"neither", std::nullopt, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    TCensusSessions sessions;
    // Only the child has a session of its own; every other pid gets none.
    sessions.OfProcess = [&](pid_t pid) { return pid == child ? c.Own : std::nullopt; };
    sessions.DisplayOf = [&](uid_t) { return c.Display; };
    TProcCensus census(sessions);
    const auto entries = census.List();
    const auto entry = Find(entries, child);
    ASSERT_TRUE(entry);
    // The child must be another user's, since the display lookup is meant for users' processes.
    EXPECT_NE(entry->Uid, 0u);
    EXPECT_EQ(entry->SessionId, c.Expected);
    // Root's processes outside a session are the system's, whatever root's display.
    if (getuid() == 0) {
      // The test process has no session of its own and DisplayOf would answer 9 in the first two
      // rows, yet its id stays 0.
      EXPECT_EQ(Find(entries, getpid())->SessionId, 0u);
    }
  }
}

TEST_F(ProcCensusTest, TheDisplaySessionIsLookedUpAfreshEachRound) {
  const pid_t child = StartUserSleep();
  ASSERT_GT(child, 0);
  // Captured by reference, so changing display between rounds changes what DisplayOf returns.
  std::optional<std::uint32_t> display = 3;
  TCensusSessions sessions = NoCensusSessions();
  sessions.DisplayOf = [&](uid_t) { return display; };
  TProcCensus census(sessions);
  ASSERT_TRUE(Find(census.List(), child));
  EXPECT_EQ(Find(census.List(), child)->SessionId, 3u);
  display = 8;  // the user logged on again
  // 8 in the very next round: the census does not keep the earlier answer.
  EXPECT_EQ(Find(census.List(), child)->SessionId, 8u);
}

TEST_F(ProcCensusTest, RoundsFromSeveralThreadsAgree) {
  TProcCensus census(NoCensusSessions());
  auto child = StartSleep();
  std::vector<std::thread> threads;
  std::atomic<int> found{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int round = 0; round < 20; ++round) {
        if (Find(census.List(), child->Pid())) ++found;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // 4 threads times 20 rounds gives 80: every round on every thread finds the child.
  EXPECT_EQ(found.load(), 80);
}

}  // namespace
}  // namespace kestrum::platform

namespace kestrum::platform {
namespace {

// What a census says of a process, for comparing two censuses.
std::map<int, std::tuple<std::uint64_t, std::string, std::uint32_t>> Summary(const std::vector<TProcessEntry>& AEntries,
                                                                             const std::set<int>& APids) {
  // Only the pids in APids are kept, so processes unrelated to the test that come and go between
  // the two List calls cannot make the summaries differ.
  std::map<int, std::tuple<std::uint64_t, std::string, std::uint32_t>> summary;
  for (const auto& entry : AEntries) {
    if (APids.contains(entry.Pid)) summary[entry.Pid] = {entry.StartTime, entry.Path, entry.Uid};
  }
  return summary;
}

TEST_F(ProcCensusTest, RoundsFedByProcessEventsAgreeWithRoundsThatReadEverything) {
  TProcCensus fed(NoCensusSessions(), true);
  TProcCensus full(NoCensusSessions(), false);
  std::set<int> pids;
  // Lists the fed census, then the full one, and expects the same start time, path and uid for
  // every watched pid.
  const auto agree = [&] {
    const auto a = Summary(fed.List(), pids);
    const auto b = Summary(full.List(), pids);
    EXPECT_EQ(a, b);
    return a;
  };
  // A round before any child starts, so everything the test starts must be picked up in later
  // rounds.
  agree();
  auto first = StartSleep();
  auto second = StartSleep();
  pids = {first->Pid(), second->Pid()};
  EXPECT_EQ(agree().size(), 2u);

  const std::string fifo = FRoot / "go2";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ChildProcess shell("/bin/sh", {"-c", "read line < \"$0\"; exec /bin/sleep 30", fifo}, {}, FRoot / "shell2.log");
  pids.insert(shell.Pid());
  ASSERT_TRUE(WaitUntil([&] { return Executable(shell.Pid()) == RealPath("/bin/sh"); }, 5s));
  agree();
  { std::ofstream(fifo) << "go\n"; }
  ASSERT_TRUE(WaitUntil([&] { return Executable(shell.Pid()) == RealPath("/bin/sleep"); }, 5s));
  // After the exec, both censuses give sleep's path for the shell's pid.
  EXPECT_EQ(std::get<1>(agree()[shell.Pid()]), RealPath("/bin/sleep"));

  first->Signal(SIGKILL);
  // Reaped before comparing, so neither census may still list it.
  ASSERT_TRUE(first->Wait(5s));
  const auto after = agree();
  EXPECT_FALSE(after.contains(first->Pid()));
  EXPECT_TRUE(after.contains(second->Pid()));
}

TEST_F(ProcCensusTest, AWatchedProgramStartOfAUserIsToldAndTheRoundItWakesSeesTheProgram) {
  TProcCensus census(NoCensusSessions(), true);
  std::mutex lock;
  std::vector<TProcessEntry> woken;  // the census of the last call
  std::atomic<int> calls{0};
  // WatchStarts returns false when process events cannot be had. The callback is run on a thread
  // other than the test's, hence the mutex and the atomic count.
  if (!census.WatchStarts([&] {
        // What the monitor does when woken: a round at once.
        auto entries = census.List();
        std::lock_guard guard(lock);
        woken = std::move(entries);
        ++calls;
      })) {
    GTEST_SKIP() << "the kernel's process events need root in the machine's pid namespace";
  }
  // A round before the user's program starts, so an entry found later can only come from a round
  // the callback ran.
  census.List();
  const pid_t user = StartUserSleep();
  ASSERT_GT(user, 0);
  EXPECT_TRUE(WaitUntil(
      [&] {
        std::lock_guard guard(lock);
        const auto seen = Find(woken, user);
        // A non-zero uid shows the entry is the user's program, not a child running as root.
        return seen && seen->Path == RealPath("/bin/sleep") && seen->Uid != 0;
      },
      5s))
      << "a call after the user's program started runs a census that holds it";

  // Ended: no call after WatchStarts returns.
  census.WatchStarts({});
  // The empty callback above stops the calls, so a program started from here on must not raise
  // this count.
  const int after = calls.load();
  TLaunchPlan plan;
  plan.Program = "/bin/true";
  plan.User = LookUpLaunchUser("nobody");
  ASSERT_TRUE(plan.User);
  const pid_t another = StartProgram(plan);
  // /bin/true ends at once and is reaped before the wait.
  waitpid(another, nullptr, 0);
  // 200 ms for any late event to arrive before the count is checked.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(calls.load(), after);
}

}  // namespace
}  // namespace kestrum::platform
