/*
 * Runs the watch behind TPidfdWatch. Each followed process gets a pidfd registered in one epoll
 * set under its ticket, beside an eventfd under key 0 that wakes the thread. Follow records the
 * entry and starts the thread on first use. Run waits on epoll and, under FLock, takes out the
 * entries whose pidfd became readable plus those that never had one. It then calls them with FLock
 * released but FCalling held. Unfollow removes an entry, then takes FCalling, so it returns only
 * once a call already under way is done.
 */
#include "platform/linux/pidfd_watch.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "platform/linux/proc_stat.h"

namespace kestrum::platform {

namespace {

// The epoll key of the wake-up descriptor; tickets start at 1.
constexpr std::uint64_t kWakeKey = 0;

}  // namespace

TPidfdWatch::TPidfdWatch() {
  FEpoll = ::epoll_create1(EPOLL_CLOEXEC);
  FWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (FEpoll < 0 || FWake < 0) {
    const int error = errno;
    if (FEpoll >= 0) ::close(FEpoll);
    if (FWake >= 0) ::close(FWake);
    throw PlatformError("cannot follow processes: " + std::error_code(error, std::generic_category()).message());
  }
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kWakeKey;
  ::epoll_ctl(FEpoll, EPOLL_CTL_ADD, FWake, &event);
}

TPidfdWatch::~TPidfdWatch() {
  {
    // Run sees FStopping the next time it takes FLock, which Wake makes happen promptly.
    std::lock_guard lock(FLock);
    FStopping = true;
  }
  Wake();
  if (FThread.joinable()) FThread.join();
  for (auto& [ticket, entry] : FEntries) {
    if (entry.PidFd >= 0) ::close(entry.PidFd);
  }
  ::close(FWake);
  ::close(FEpoll);
}

void TPidfdWatch::Wake() {
  const std::uint64_t one = 1;
  // Adds 1 to the eventfd counter. A failed write is ignored, since a counter already above zero
  // wakes the thread as well.
  [[maybe_unused]] const ssize_t written = ::write(FWake, &one, sizeof one);
}

TFollowed TPidfdWatch::Follow(pid_t pid, std::function<void()> AOnEnd) {
  TFollowed followed;
  // A pid of 0 or less gets no pidfd, so its call comes at once.
  const int pidFd = pid > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1;
  if (pidFd >= 0) {
    if (const auto stat = proc::ReadStat(pid)) followed.StartTime = stat->StartTime;
  }
  std::lock_guard lock(FLock);
  // The thread starts with the first process followed: most programs follow none.
  if (!FThread.joinable()) FThread = std::thread([this] { Run(); });
  followed.Ticket = FNextTicket++;
  // Stored even with PidFd -1; Run treats such entries as ended.
  FEntries[followed.Ticket] = TEntry{pidFd, std::move(AOnEnd)};
  if (pidFd >= 0) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = followed.Ticket;
    if (::epoll_ctl(FEpoll, EPOLL_CTL_ADD, pidFd, &event) == 0) return followed;
  }
  // Gone already (or not to be followed): the thread calls it at once.
  Wake();
  return followed;
}

void TPidfdWatch::Unfollow(std::uint64_t ticket) {
  {
    std::lock_guard lock(FLock);
    if (const auto found = FEntries.find(ticket); found != FEntries.end()) {
      if (found->second.PidFd >= 0) ::close(found->second.PidFd);  // leaves the epoll set with it
      FEntries.erase(found);
    }
  }
  // A call that has begun (its entry is gone by then) ends before this returns.
  std::lock_guard calling(FCalling);
}

void TPidfdWatch::Run() {
  std::vector<epoll_event> events(16);
  for (;;) {
    // No timeout: only a pidfd or the eventfd ends the wait. On EINTR the count is -1, so no
    // events are handled, but the sweep below still runs.
    const int count = ::epoll_wait(FEpoll, events.data(), static_cast<int>(events.size()), -1);
    if (count < 0 && errno != EINTR) return;
    std::vector<std::function<void()>> due;
    // Taken before FLock and held through the calls, so an Unfollow whose entry is already gone
    // waits for them. It is recursive, so a call may itself run Unfollow on this thread.
    std::unique_lock calling(FCalling);
    {
      std::lock_guard lock(FLock);
      if (FStopping) return;
      for (int at = 0; at < count; ++at) {
        if (events[at].data.u64 == kWakeKey) {
          std::uint64_t value = 0;
          // Reading resets the counter, so the eventfd stops being readable.
          [[maybe_unused]] const ssize_t read = ::read(FWake, &value, sizeof value);
          continue;
        }
        const auto found = FEntries.find(events[at].data.u64);
        if (found == FEntries.end()) continue;
        ::close(found->second.PidFd);
        due.push_back(std::move(found->second.OnEnd));
        FEntries.erase(found);
      }
      // Processes that could not be followed end at once.
      for (auto it = FEntries.begin(); it != FEntries.end();) {
        if (it->second.PidFd >= 0) {
          ++it;
          continue;
        }
        due.push_back(std::move(it->second.OnEnd));
        it = FEntries.erase(it);
      }
    }
    // FLock is free here, so a call may Follow or Unfollow.
    for (auto& call : due) {
      if (call) call();
    }
  }
}

}  // namespace kestrum::platform
