/*
 * Thin wrappers over POSIX sockets for an accepted connection: bounded waits through poll, single
 * non-blocking recv and send calls, the text form of either end's address, and shutdown or close.
 * Each call retries after EINTR, so a signal never shows up as a failure. The Now calls return -1
 * instead of blocking when the socket is not ready, which is why callers pair them with a wait.
 */
#include "platform/connection_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kestrum::platform {

namespace {

bool WaitFor(int ASocket, short AEvents, std::chrono::milliseconds ATimeout) {
  // The deadline is fixed once, so a retry after EINTR polls only for the time left rather than
  // the full timeout again.
  const auto deadline = std::chrono::steady_clock::now() + ATimeout;
  pollfd entry{ASocket, AEvents, 0};
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A deadline already past gives a zero timeout: poll checks once and returns at once.
    const int result = ::poll(&entry, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (result < 0 && errno == EINTR) continue;
    // An error or a hang-up is "ready": the next read or write says which.
    return result > 0;
  }
}

TSocketEnd ToEnd(const sockaddr_storage& AAddress) {
  // An address family other than IPv4 or IPv6 leaves the end empty: no address and port 0.
  TSocketEnd end;
  char text[INET6_ADDRSTRLEN] = {};
  if (AAddress.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(AAddress);
    if (::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text) != nullptr) end.Address = text;
    end.Port = ntohs(v4.sin_port);
  } else if (AAddress.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(AAddress);
    if (::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text) != nullptr) end.Address = text;
    end.Port = ntohs(v6.sin6_port);
  }
  return end;
}

}  // namespace

bool WaitReadable(int ASocket, std::chrono::milliseconds ATimeout) { return WaitFor(ASocket, POLLIN, ATimeout); }

bool WaitWritable(int ASocket, std::chrono::milliseconds ATimeout) { return WaitFor(ASocket, POLLOUT, ATimeout); }

std::ptrdiff_t ReceiveNow(int ASocket, char* ABuffer, std::size_t ASize) {
  for (;;) {
    // MSG_DONTWAIT makes this one call non-blocking even on a blocking socket; with nothing queued
    // it returns -1 with EAGAIN or EWOULDBLOCK.
    const ssize_t count = ::recv(ASocket, ABuffer, ASize, MSG_DONTWAIT);
    if (count < 0 && errno == EINTR) continue;
    return count;
  }
}

std::ptrdiff_t SendNow(int ASocket, const char* AData, std::size_t ASize) {
  for (;;) {
    // MSG_NOSIGNAL turns a send to a closed peer into -1 with EPIPE instead of SIGPIPE, whose
    // default action ends the process.
    const ssize_t count = ::send(ASocket, AData, ASize, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (count < 0 && errno == EINTR) continue;
    return count;
  }
}

TSocketEnd PeerEnd(int ASocket) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  // A socket that is not connected, or no socket at all, gives the empty end.
  if (::getpeername(ASocket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
  return ToEnd(address);
}

TSocketEnd LocalEnd(int ASocket) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(ASocket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
  return ToEnd(address);
}

// shutdown leaves the descriptor number in place, so threads still holding it see the end rather
// than a reused descriptor.
void EndConnection(int ASocket) { ::shutdown(ASocket, SHUT_RDWR); }

void CloseConnection(int ASocket) {
  EndConnection(ASocket);
  ::close(ASocket);
}

}  // namespace kestrum::platform
