#pragma once
// The server side of the websocket channel: one connection, served on the
// calling thread by its own I/O context, so its reads and queued writes never
// run at the same time.
#include <chrono>
#include <functional>
#include <string>

#include "tools/labsim/lab_protocol.h"

namespace kestrum::labsim {

struct TWsOptions {
  std::size_t MaxMessage = 8 * 1024 * 1024;
  std::chrono::milliseconds HandshakeTimeout{20000};
  // A silent peer is pinged after this long, and dropped when it stays silent as long again.
  std::chrono::milliseconds IdleTimeout{60000};
};

// Takes over the socket (it is closed on return). `head`: the bytes of the upgrade
// request already read. `setStopper` receives a function that ends the connection
// from any thread.
void ServeWebsocket(int fd, std::string head, TLabProtocol& protocol, const TWsOptions& options,
                    const std::function<void(std::function<void()>)>& setStopper);

}  // namespace kestrum::labsim
