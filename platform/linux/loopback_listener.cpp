/*
 * Opens a TCP listening socket on the IPv4 loopback address and reads the ports of listening
 * sockets handed in from elsewhere. The constructor binds to port 0 and listens. It reads the
 * chosen port back through getsockname. If any step fails, it closes the descriptor and throws
 * PlatformError; otherwise the destructor closes it later. ListeningTcpPort accepts any listening
 * stream socket of either IP family, while InheritedListenerPort also requires a bind to
 * 127.0.0.1. ProtectFromInspection clears the process's dumpable flag.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/listening_socket.h"
#include "platform/types.h"

namespace kestrum::platform {

namespace {

std::optional<int> LoopbackPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.sin_family != AF_INET ||
      address.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) {
    return std::nullopt;
  }
  return ntohs(address.sin_port);
}

}  // namespace

TLoopbackListener::TLoopbackListener() {
  FDescriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which LoopbackPort reads back.
  address.sin_port = 0;
  const bool listening = FDescriptor >= 0 &&
                         ::bind(FDescriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                         ::listen(FDescriptor, SOMAXCONN) == 0;
  const auto port = listening ? LoopbackPort(FDescriptor) : std::nullopt;
  if (!port) {
    // Saved before close, which may overwrite errno.
    const int error = errno;
    if (FDescriptor >= 0) ::close(FDescriptor);
    throw PlatformError("cannot listen on the loopback interface: " +
                        std::error_code(error, std::generic_category()).message());
  }
  FPort = *port;
}

TLoopbackListener::~TLoopbackListener() {
  if (FDescriptor >= 0) ::close(FDescriptor);
}

void CloseListenerCopy(int ADescriptor) {
  if (ADescriptor >= 0) ::close(ADescriptor);
}

std::optional<int> ListeningTcpPort(int ADescriptor) {
  int listening = 0;
  int type = 0;
  socklen_t size = sizeof listening;
  if (::getsockopt(ADescriptor, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening == 0) {
    return std::nullopt;
  }
  size = sizeof type;
  if (::getsockopt(ADescriptor, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM) return std::nullopt;
  sockaddr_storage address{};
  size = sizeof address;
  if (::getsockname(ADescriptor, reinterpret_cast<sockaddr*>(&address), &size) != 0) return std::nullopt;
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return std::nullopt;
}

std::optional<int> InheritedListenerPort(int ADescriptor) {
  int listening = 0;
  int type = 0;
  socklen_t size = sizeof listening;
  if (::getsockopt(ADescriptor, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening == 0) {
    return std::nullopt;
  }
  size = sizeof type;
  if (::getsockopt(ADescriptor, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM) return std::nullopt;
  return LoopbackPort(ADescriptor);
}

bool ProtectFromInspection() { return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0; }

}  // namespace kestrum::platform
