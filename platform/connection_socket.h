#pragma once
// An accepted TCP connection as the station's inbound HTTP servers read and
// write it: waits with a bound, reads and writes that never block, the
// addresses of both ends, and the end of the connection.
#include <chrono>
#include <cstddef>
#include <string>

namespace kestrum::platform {

// One end of a connection; an empty address when it cannot be told.
struct TSocketEnd {
  std::string Address;  // the IP address as text ("10.0.0.5", "::1")
  int Port = 0;
};

// Waits until the socket has something to read (data, or the peer's end of
// sending) or can be written, at most ATimeout (none: no wait); false on time-out
// or error.
bool WaitReadable(int ASocket, std::chrono::milliseconds ATimeout);
bool WaitWritable(int ASocket, std::chrono::milliseconds ATimeout);

// What the socket holds now, up to ASize bytes, without waiting: the byte count,
// 0 when the peer has ended sending, -1 when nothing is there or on error.
std::ptrdiff_t ReceiveNow(int ASocket, char* ABuffer, std::size_t ASize);
// As much of the data as the socket takes now, without waiting: the byte count,
// -1 when it takes nothing or on error (never a signal for a closed peer).
std::ptrdiff_t SendNow(int ASocket, const char* AData, std::size_t ASize);

TSocketEnd PeerEnd(int ASocket);
TSocketEnd LocalEnd(int ASocket);

// Ends both directions: a thread waiting on the socket wakes, its reads find
// the end. The descriptor stays open.
void EndConnection(int ASocket);
// Ends both directions and closes the descriptor.
void CloseConnection(int ASocket);

}  // namespace kestrum::platform
