/*
 * Tells which local user is on the other end of a connection this process holds. For a TCP
 * connection whose other end is on this machine, LoopbackPeer asks the kernel's sock_diag netlink
 * interface about the connecting socket. It describes that socket from its own side by swapping
 * the two addresses, then reports whether it was found, whether it is established, and its owner's
 * uid. For a Unix socket, UnixPeerUser reads the peer's credentials with SO_PEERCRED. AccountUser
 * maps an account name to a uid through the launcher's user lookup. Any failure gives an empty
 * result.
 */
#include "platform/peer_identity.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "platform/linux/process_launcher.h"

namespace kestrum::platform {

namespace {

// The kernel answers an exact lookup while the request is sent; the wait only
// bounds a kernel that does not.
constexpr int kAnswerWaitMs = 1000;

// Owns one descriptor and closes it on every return path of LoopbackPeer. A negative value is held
// but never closed.
class TDescriptor {
 public:
  explicit TDescriptor(int AFd) : FFd(AFd) {}
  ~TDescriptor() {
    if (FFd >= 0) ::close(FFd);
  }
  TDescriptor(const TDescriptor&) = delete;
  TDescriptor& operator=(const TDescriptor&) = delete;
  int Get() const { return FFd; }

 private:
  int FFd;
};

// The address and port of one end in the form of the socket table's key.
bool ToKey(const sockaddr_storage& AAddress, __be16& APort, __be32 (&AKey)[4]) {
  // Zeroes all four words first, because an IPv4 address fills only the first. Port and address
  // stay in network byte order as the key takes them.
  std::memset(AKey, 0, sizeof AKey);
  if (AAddress.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(AAddress);
    APort = v4.sin_port;
    AKey[0] = v4.sin_addr.s_addr;
    return true;
  }
  if (AAddress.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(AAddress);
    APort = v6.sin6_port;
    std::memcpy(AKey, &v6.sin6_addr, sizeof AKey);
    return true;
  }
  return false;
}

}  // namespace

TLoopbackPeer LoopbackPeer(int ASocket) {
  sockaddr_storage local{};
  sockaddr_storage peer{};
  socklen_t localSize = sizeof local;
  socklen_t peerSize = sizeof peer;
  // Both ends must share a family, since one request names a single family for both addresses.
  if (::getsockname(ASocket, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
      ::getpeername(ASocket, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0 || local.ss_family != peer.ss_family) {
    return {};
  }
  struct {
    nlmsghdr Header;
    inet_diag_req_v2 Request;
  } message{};
  message.Header.nlmsg_len = sizeof message;
  message.Header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // One socket by its addresses, not a dump of the table.
  message.Header.nlmsg_flags = NLM_F_REQUEST;
  message.Request.sdiag_family = static_cast<__u8>(peer.ss_family);
  message.Request.sdiag_protocol = IPPROTO_TCP;
  // Every TCP state matches, so a connector that is already closing is still found. The caller
  // tells the state from Established.
  message.Request.idiag_states = ~0u;
  // The connecting socket's own view: its end is our peer, its peer our end.
  inet_diag_sockid& id = message.Request.id;
  if (!ToKey(peer, id.idiag_sport, id.idiag_src) || !ToKey(local, id.idiag_dport, id.idiag_dst)) return {};
  // No cookie is known, so the lookup goes by addresses and ports alone.
  id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  const TDescriptor link(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (link.Get() < 0) return {};
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(link.Get(), &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof message)) {
    return {};
  }
  pollfd entry{link.Get(), POLLIN, 0};
  // A timeout or a poll failure gives the not-found result.
  if (::poll(&entry, 1, kAnswerWaitMs) <= 0) return {};
  alignas(nlmsghdr) std::array<char, 8192> buffer{};
  // Data is already waiting after poll, so MSG_DONTWAIT only keeps recv from blocking if it is
  // gone.
  const ssize_t size = ::recv(link.Get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
  if (size <= 0) return {};
  const auto* header = reinterpret_cast<const nlmsghdr*>(buffer.data());
  // An error answer (ENOENT: no such socket) or a short one finds nothing.
  if (!NLMSG_OK(header, static_cast<unsigned>(size)) || header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return {};
  }
  // Only the first message of the answer is read, since an exact lookup names one socket.
  const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
  TLoopbackPeer result;
  result.Found = true;
  result.Established = found->idiag_state == TCP_ESTABLISHED;
  result.Owner = found->idiag_uid;
  return result;
}

std::optional<TUserId> UnixPeerUser(int ASocket) {
  sockaddr_storage local{};
  socklen_t size = sizeof local;
  if (::getsockname(ASocket, reinterpret_cast<sockaddr*>(&local), &size) != 0 || local.ss_family != AF_UNIX) {
    return std::nullopt;
  }
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(ASocket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials ||
      credentials.uid == static_cast<uid_t>(-1)) {
    return std::nullopt;
  }
  return credentials.uid;
}

std::optional<TUserId> AccountUser(const std::string& AName) {
  const auto user = LookUpLaunchUser(AName);
  if (!user) return std::nullopt;
  return user->Uid;
}

}  // namespace kestrum::platform
