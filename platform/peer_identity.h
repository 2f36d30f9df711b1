#pragma once
// Who is at the other end of a connection accepted on this machine: the
// account whose socket connected. A loopback TCP connection does not say by
// itself (every peer is 127.0.0.1, and SO_PEERCRED on TCP answers uid -1
// without an error), so the kernel's socket table is asked for the connecting
// socket by the connection's exact addresses; a Unix socket carries the
// credentials of the process that connected.
#include <cstdint>
#include <optional>
#include <string>

namespace kestrum::platform {

using TUserId = std::uint32_t;
inline constexpr TUserId kRootUser = 0;

// The connecting end of an accepted loopback TCP connection, as the kernel's
// socket table has it.
struct TLoopbackPeer {
  // The table holds a socket with the connection's addresses.
  bool Found = false;
  // That socket is established. A client that has closed its end is in another
  // state, and one in time-wait reads as root's, so only an established socket
  // names its owner.
  bool Established = false;
  TUserId Owner = 0;
};
TLoopbackPeer LoopbackPeer(int ASocket);

// The uid of the process that connected to this Unix stream socket; nothing for
// another kind of socket or when the system does not say.
std::optional<TUserId> UnixPeerUser(int ASocket);

// The uid of the account of that name; nothing when there is none.
std::optional<TUserId> AccountUser(const std::string& AName);

}  // namespace kestrum::platform
