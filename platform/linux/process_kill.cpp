#include "platform/linux/process_kill.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "platform/linux/proc_stat.h"

namespace kestrum::platform {

namespace {

int OpenPidFd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int SendSignal(int pidFd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidFd, signal, nullptr, 0));
}

// Waits until the process behind the pidfd has ended (it becomes readable then).
bool WaitForEnd(int pidFd, int waitMs) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs < 0 ? 0 : waitMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd item{pidFd, POLLIN, 0};
    const int ready = ::poll(&item, 1, left > 0 ? static_cast<int>(left) : 0);
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace

bool KillProcess(pid_t pid, std::uint64_t startTime, int waitMs) {
  if (pid <= 0) return false;
  const int pidFd = OpenPidFd(pid);
  if (pidFd < 0) return false;
  // The pidfd holds on to this very process: if its start time is the one asked
  // for now, the signal below can reach no other.
  const auto stat = proc::ReadStat(pid);
  bool ended = false;
  if (stat && stat->StartTime == startTime && SendSignal(pidFd, SIGKILL) == 0) ended = WaitForEnd(pidFd, waitMs);
  ::close(pidFd);
  return ended;
}

}  // namespace kestrum::platform
