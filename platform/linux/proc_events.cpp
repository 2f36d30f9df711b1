#include "platform/linux/proc_events.h"

#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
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

TProcEvents::~TProcEvents() { Close(); }

void TProcEvents::Close() {
  if (FSocket >= 0) ::close(FSocket);
  FSocket = -1;
}

TProcEvents::TDrain TProcEvents::Drain(std::unordered_set<pid_t>& AChanged, std::unordered_set<pid_t>& AReread) {
  if (FSocket < 0) return TDrain::Lost;
  alignas(nlmsghdr) char buffer[16384];
  TDrain result = TDrain::Complete;
  for (;;) {
    sockaddr_nl from{};
    socklen_t fromLength = sizeof from;
    const ssize_t size =
        ::recvfrom(FSocket, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (size < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return result;
      if (errno == ENOBUFS) {  // the kernel dropped events; the queue goes on
        result = TDrain::Lost;
        continue;
      }
      Close();
      return TDrain::Lost;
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
            AChanged.insert(event.event_data.fork.child_tgid);
          }
          break;
        case proc_event::PROC_EVENT_EXEC:
          AChanged.insert(event.event_data.exec.process_tgid);
          AReread.insert(event.event_data.exec.process_tgid);
          break;
        case proc_event::PROC_EVENT_COMM:
          AChanged.insert(event.event_data.comm.process_tgid);
          break;
        case proc_event::PROC_EVENT_UID:
          AChanged.insert(event.event_data.id.process_tgid);
          AReread.insert(event.event_data.id.process_tgid);
          break;
        case proc_event::PROC_EVENT_EXIT:
          AChanged.insert(event.event_data.exit.process_tgid);
          break;
        default:
          break;
      }
    }
  }
}

}  // namespace kestrum::platform
