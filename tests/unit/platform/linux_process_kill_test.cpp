// Killing exactly one process: a pid with another start time is never hit.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/proc_stat.h"
#include "platform/linux/process_kill.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_root.h"

namespace kestrum::platform {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::TempRoot;

// Each test gets its own temporary root, so one test's log file never meets another's.
class ProcessKillTest : public ::testing::Test {
 protected:
  // Thirty seconds outlasts every wait in these tests, so the child is still running unless a kill
  // reaches it.
  std::unique_ptr<ChildProcess> StartSleep() {
    return std::make_unique<ChildProcess>("/bin/sleep", std::vector<std::string>{"30"},
                                          std::map<std::string, std::string>{}, FRoot / "sleep.log");
  }
  TempRoot FRoot;
};

TEST_F(ProcessKillTest, AnotherStartTimeIsAnotherProcess) {
  auto child = StartSleep();
  const auto stat = proc::ReadStat(child->Pid());
  ASSERT_TRUE(stat);
  // A start time one tick off in either direction, or zero, pairs the live pid with another
  // process, so each of the three calls must refuse to signal it.
  for (const std::uint64_t wrong : {stat->StartTime - 1, stat->StartTime + 1, std::uint64_t{0}}) {
    EXPECT_FALSE(KillProcess(child->Pid(), wrong, 100)) << wrong;
  }
  // A Wait that gives up after 50 ms shows the child survived all three refused calls.
  EXPECT_FALSE(child->Wait(50ms)) << "the child was killed";
}

TEST_F(ProcessKillTest, TheRightStartTimeEndsTheProcessWithinTheWait) {
  auto child = StartSleep();
  const auto stat = proc::ReadStat(child->Pid());
  ASSERT_TRUE(stat);
  EXPECT_TRUE(KillProcess(child->Pid(), stat->StartTime, 5000));
  // 137 (128 + 9) is the exit code expected for a process ended by SIGKILL.
  EXPECT_EQ(child->Wait(1s), 128 + SIGKILL);
}

TEST_F(ProcessKillTest, AProcessThatIsGoneIsNotKilled) {
  auto child = StartSleep();
  const auto stat = proc::ReadStat(child->Pid());
  ASSERT_TRUE(stat);
  // Once killed and reaped, the pid no longer names the process that the saved start time
  // describes, so the kill below must be refused.
  child->Signal(SIGKILL);
  ASSERT_TRUE(child->Wait(5s));
  EXPECT_FALSE(KillProcess(child->Pid(), stat->StartTime, 100));
  // Under kill(2), pid 0 means this process group and -1 means every process this one may signal,
  // so both must be refused.
  EXPECT_FALSE(KillProcess(0, 0, 100));
  EXPECT_FALSE(KillProcess(-1, 0, 100));
}

}  // namespace
}  // namespace kestrum::platform
