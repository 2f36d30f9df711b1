#include "platform/network.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

namespace kestrum::platform {

// A dotted IPv4 address as it stands, or the first IPv4 address of a DNS name.
std::string ResolveIPv4(const std::string& host) {
  in_addr numeric{};
  if (inet_pton(AF_INET, host.c_str(), &numeric) == 1) return host;
  // An IPv6 literal has no IPv4 address to ask the route for.
  if (host.find(':') != std::string::npos) return {};
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return {};
  std::string text;
  char buffer[INET_ADDRSTRLEN] = {};
  if (found->ai_addr != nullptr && found->ai_addr->sa_family == AF_INET &&
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr, buffer, sizeof buffer)) {
    text = buffer;
  }
  freeaddrinfo(found);
  return text;
}

void SetAddressReuseOnly(int socket) {
  int yes = 1;
  ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

}  // namespace kestrum::platform
