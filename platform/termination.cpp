/*
 * Turns SIGTERM and SIGINT into callbacks on a thread of their own. BlockTerminationSignals keeps
 * the signals pending instead of delivered, and TTerminationWatcher reads them from a signalfd
 * that it polls beside an eventfd. Stop writes to the eventfd to wake the poll, then joins the
 * thread, then closes both descriptors.
 */
#include "platform/termination.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include "platform/types.h"

namespace kestrum::platform {

namespace {
sigset_t TerminationSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}
}  // namespace

void BlockTerminationSignals() {
  const sigset_t set = TerminationSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

TTerminationWatcher::~TTerminationWatcher() { Stop(); }

void TTerminationWatcher::Start(std::function<void(int)> onSignal) {
  // Ending any earlier watch first means a second Start replaces the old thread and descriptors
  // instead of leaking them.
  Stop();
  const sigset_t set = TerminationSet();
  FSignalFd = signalfd(-1, &set, SFD_CLOEXEC);
  FWakeFd = eventfd(0, EFD_CLOEXEC);
  if (FSignalFd < 0 || FWakeFd < 0) {
    // errno is copied before Stop, whose close calls may overwrite it.
    const std::string error = std::strerror(errno);
    Stop();
    throw PlatformError("Cannot watch the stop signals: " + error);
  }
  FThread = std::jthread([this, onSignal = std::move(onSignal)](std::stop_token stop) {
    pollfd fds[2] = {{FSignalFd, POLLIN, 0}, {FWakeFd, POLLIN, 0}};
    while (!stop.stop_requested()) {
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The wake descriptor only becomes readable through Stop, so the thread returns without
      // reading a pending signal.
      if (fds[1].revents != 0) return;
      signalfd_siginfo info{};
      // A short or failed read skips the callback and the loop polls again.
      if ((fds[0].revents & POLLIN) != 0 && read(FSignalFd, &info, sizeof info) == sizeof info) {
        onSignal(static_cast<int>(info.ssi_signo));
      }
    }
  });
}

void TTerminationWatcher::Stop() {
  if (FThread.joinable()) {
    FThread.request_stop();
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = write(FWakeFd, &one, sizeof one);
    FThread.join();
  }
  if (FSignalFd >= 0) close(FSignalFd);
  if (FWakeFd >= 0) close(FWakeFd);
  // Resetting to -1 lets the destructor's Stop, or a second Stop, skip the closes.
  FSignalFd = FWakeFd = -1;
}

}  // namespace kestrum::platform
