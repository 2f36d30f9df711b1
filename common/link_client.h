#pragma once
// Where one end of the local link reaches the other, and the HTTP client that
// does: a Unix socket's path, else 127.0.0.1 and a port.
#include <httplib.h>

#include <memory>
#include <string>

#include <fmt/format.h>

#include "platform/listening_socket.h"

namespace kestrum {

struct TLinkAddress {
  std::string SocketPath;  // set: the Unix socket
  int Port = 0;

  // "port N", or the socket's path.
  std::string Text() const { return SocketPath.empty() ? fmt::format("port {}", Port) : SocketPath; }
};

inline std::unique_ptr<httplib::Client> LinkClient(const TLinkAddress& AAddress) {
  if (AAddress.SocketPath.empty()) return std::make_unique<httplib::Client>("127.0.0.1", AAddress.Port);
  auto client = std::make_unique<httplib::Client>(AAddress.SocketPath);
  client->set_address_family(platform::UnixSocketFamily());
  return client;
}

}  // namespace kestrum
