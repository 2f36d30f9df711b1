#pragma once
// What one connection of the service's HTTP servers may take: time, sizes,
// connections per peer.
#include <chrono>
#include <cstddef>

namespace kestrum {

// How a listener tells its peers apart when it counts their connections.
enum class TPeerCounting {
  // By IP address (the lab's network).
  ByAddress,
  // By the account whose socket connected (loopback TCP, where every peer is
  // 127.0.0.1): a connection whose socket cannot be told so is refused.
  ByLoopbackUser,
  // By the account of the connecting process on a Unix socket, which must be
  // root or one the listener names.
  ByUnixUser,
};

struct THttpBounds {
  // The time to read one request whole, from the start of its connection.
  std::chrono::milliseconds RequestDeadline{10000};
  // The time to write the answer.
  std::chrono::milliseconds WriteTime{10000};
  // The request line and header together.
  std::size_t MaxHeader = 64 * 1024;
  // The largest body of one request.
  std::size_t MaxBody = 1024 * 1024;
  // The bodies of all requests in flight together.
  std::size_t BodyBudget = 8 * 1024 * 1024;
  // Connections at once from one peer; more are answered 503 at once, before
  // they take a thread.
  std::size_t MaxConnectionsPerPeer = 4;
  TPeerCounting PeerCounting = TPeerCounting::ByAddress;
  // Once bodies of this many bytes have come and gone, the freed memory is
  // handed back when no body is in flight.
  std::size_t ReturnMemoryAfter = 1024 * 1024;
};

}  // namespace kestrum
