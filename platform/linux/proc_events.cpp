#include "platform/linux/proc_events.h"

#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace kestrum::platform {

namespace {

// The inode number of the initial pid namespace: the events carry its pids.
constexpr ino_t kInitialPidNamespace = 0xEFFFFFFCu;
// Room for the events of a busy few seconds; the census reads everything when
// the kernel had to drop some.
constexpr int kReceiveBuffer = 8 * 1024 * 1024;

bool InInitialPidNamespace() {
  struct stat info {};
  return ::stat("/proc/self/ns/pid", &info) == 0 && info.st_ino == kInitialPidNamespace;
}

bool Subscribe(int socket) {
  // netlink header, connector message, then the operation.
  alignas(nlmsghdr) char request[NLMSG_SPACE(sizeof(cn_msg) + sizeof(proc_cn_mcast_op))] = {};
  auto* header = reinterpret_cast<nlmsghdr*>(request);
  header->nlmsg_len = NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_cn_mcast_op));
  header->nlmsg_type = NLMSG_DONE;
  auto* message = static_cast<cn_msg*>(NLMSG_DATA(header));
  message->id.idx = CN_IDX_PROC;
  message->id.val = CN_VAL_PROC;
  message->len = sizeof(proc_cn_mcast_op);
  const proc_cn_mcast_op op = PROC_CN_MCAST_LISTEN;
  std::memcpy(message->data, &op, sizeof op);
  return ::send(socket, request, header->nlmsg_len, 0) == static_cast<ssize_t>(header->nlmsg_len);
}

// The process runs as a user other than root (its /proc folder is its effective
// user's); false when it has ended already.
bool UsersProcess(pid_t APid) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d", static_cast<int>(APid));
  struct stat info {};
  return ::stat(path, &info) == 0 && info.st_uid != 0;
}

}  // namespace

TProcEvents::TProcEvents() {
  if (::geteuid() != 0 || !InInitialPidNamespace()) return;
  FSocket = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_CONNECTOR);
  if (FSocket < 0) return;
  // Root may grow the buffer past the system's limit; fall back to the limit.
  if (::setsockopt(FSocket, SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBuffer, sizeof kReceiveBuffer) != 0) {
    ::setsockopt(FSocket, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
  }
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = CN_IDX_PROC;
  address.nl_pid = 0;  // the kernel picks a unique port id
  if (::bind(FSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || !Subscribe(FSocket)) Close();
}

TProcEvents::~TProcEvents() {
  if (FGatherer.joinable()) {
    FGatherer.request_stop();
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(FStopFd, &one, sizeof one);
    FGatherer.join();
  }
  if (FStopFd >= 0) ::close(FStopFd);
  Close();
}

void TProcEvents::Close() {
  if (FSocket >= 0) ::close(FSocket);
  FSocket = -1;
}

TProcEvents::TDrain TProcEvents::Drain(std::unordered_set<pid_t>& AChanged, std::unordered_set<pid_t>& AReread) {
  if (FSocket < 0) return TDrain::Lost;
  std::lock_guard lock(FLock);
  std::vector<pid_t> started;
  ReadQueued(started);
  AChanged.merge(FChanged);
  AReread.merge(FReread);
  FChanged.clear();
  FReread.clear();
  const bool lost = FLost || FFailed.load();
  FLost = false;
  return lost ? TDrain::Lost : TDrain::Complete;
}

bool TProcEvents::WatchStarts(std::function<void()> AOnStart) {
  if (FSocket < 0) return false;
  std::lock_guard lock(FWatcherLock);
  FOnStart = std::move(AOnStart);
  if (FOnStart && !FGatherer.joinable()) {
    FStopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (FStopFd < 0) return false;
    FGatherer = std::jthread([this](std::stop_token AStop) { Gather(AStop); });
  }
  return true;
}

void TProcEvents::Gather(std::stop_token AStop) {
  pollfd waits[2] = {{FSocket, POLLIN, 0}, {FStopFd, POLLIN, 0}};
  while (!AStop.stop_requested() && !FFailed.load()) {
    if (::poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (waits[1].revents != 0) return;
    std::vector<pid_t> started;
    {
      std::lock_guard lock(FLock);
      ReadQueued(started);
    }
    if (std::any_of(started.begin(), started.end(), UsersProcess)) {
      std::lock_guard lock(FWatcherLock);
      if (FOnStart) FOnStart();
    }
    // What comes in the next moment waits for one read: a busy machine (a
    // build) costs a wake-up per batch, not one per process.
    if (::poll(&waits[1], 1, static_cast<int>(kStartsGap.count())) > 0) return;
  }
}

void TProcEvents::ReadQueued(std::vector<pid_t>& AStarted) {
  if (FFailed.load()) return;
  alignas(nlmsghdr) char buffer[16384];
  for (;;) {
    sockaddr_nl from{};
    socklen_t fromLength = sizeof from;
    const ssize_t size =
        ::recvfrom(FSocket, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (size < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      if (errno == ENOBUFS) {  // the kernel dropped events; the queue goes on
        FLost = true;
        continue;
      }
      // The feed is gone: every later census reads everything.
      FFailed = true;
      FLost = true;
      return;
    }
    if (from.nl_pid != 0) continue;  // only the kernel speaks on this socket
    int remaining = static_cast<int>(size);
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, remaining);
         header = NLMSG_NEXT(header, remaining)) {
      if (header->nlmsg_type == NLMSG_ERROR || header->nlmsg_type == NLMSG_NOOP) continue;
      if (header->nlmsg_len < NLMSG_LENGTH(sizeof(cn_msg) + offsetof(proc_event, event_data))) continue;
      const auto* message = static_cast<const cn_msg*>(NLMSG_DATA(header));
      if (message->id.idx != CN_IDX_PROC || message->id.val != CN_VAL_PROC) continue;
      proc_event event;
      std::memset(&event, 0, sizeof event);
      std::memcpy(&event, message->data, std::min<std::size_t>(message->len, sizeof event));
      switch (event.what) {
        case proc_event::PROC_EVENT_FORK:
          // A new thread of an existing process changes nothing of the census.
          if (event.event_data.fork.child_pid == event.event_data.fork.child_tgid) {
            FChanged.insert(event.event_data.fork.child_tgid);
          }
          break;
        case proc_event::PROC_EVENT_EXEC:
          FChanged.insert(event.event_data.exec.process_tgid);
          FReread.insert(event.event_data.exec.process_tgid);
          AStarted.push_back(event.event_data.exec.process_tgid);
          break;
        case proc_event::PROC_EVENT_COMM:
          FChanged.insert(event.event_data.comm.process_tgid);
          break;
        case proc_event::PROC_EVENT_UID:
          FChanged.insert(event.event_data.id.process_tgid);
          FReread.insert(event.event_data.id.process_tgid);
          break;
        case proc_event::PROC_EVENT_EXIT:
          FChanged.insert(event.event_data.exit.process_tgid);
          break;
        default:
          break;
      }
    }
  }
}

}  // namespace kestrum::platform
