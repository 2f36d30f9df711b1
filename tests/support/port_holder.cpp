#include "tests/support/port_holder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrum::testing {

PortHolder::PortHolder() {
  FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (FFd < 0 || ::bind(FFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(FFd, 4) != 0 ||
      ::getsockname(FFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    Release();
    return;
  }
  FPort = ntohs(address.sin_port);
}

PortHolder::~PortHolder() { Release(); }

void PortHolder::Release() {
  if (FFd >= 0) ::close(FFd);
  FFd = -1;
}

}  // namespace kestrum::testing
