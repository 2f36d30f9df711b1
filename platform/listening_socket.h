#pragma once
// Listening sockets bound by one process and handed to another that it starts
// (StationDesk's command server), or served by the binding process itself: a
// loopback port chosen by the system and held from the first moment, so no
// other program can take it; a Unix socket at a path that only the accounts
// meant to connect may reach.
#include <optional>
#include <string>

#include "platform/peer_identity.h"

namespace kestrum::platform {

class TLoopbackListener {
 public:
  // Binds 127.0.0.1 at a free port and listens. Raises PlatformError when it cannot.
  TLoopbackListener();
  ~TLoopbackListener();
  TLoopbackListener(const TLoopbackListener&) = delete;
  TLoopbackListener& operator=(const TLoopbackListener&) = delete;

  int Descriptor() const { return FDescriptor; }
  int Port() const { return FPort; }

 private:
  int FDescriptor = -1;
  int FPort = 0;
};

// A Unix stream socket listening at a path in a folder of root's (made when
// missing, 0755 and not writable by others), the socket file 0600 and given to
// its owner: only that account and root can connect. It listens only once the
// file is so; whatever was at the path before is replaced.
class TUnixListener {
 public:
  // AOwner nothing: root's alone. Raises PlatformError when it cannot listen
  // (a path longer than a socket address holds, among others).
  TUnixListener(const std::string& APath, std::optional<TUserId> AOwner);
  ~TUnixListener();
  TUnixListener(const TUnixListener&) = delete;
  TUnixListener& operator=(const TUnixListener&) = delete;

  int Descriptor() const { return FDescriptor; }
  // Hands the descriptor over to whoever serves it (who closes it).
  int Release();
  const std::string& Path() const { return FPath; }

 private:
  int FDescriptor = -1;
  std::string FPath;
};

// The port of the loopback TCP socket listening on that inherited descriptor;
// nothing when the descriptor is not open or is no such socket.
std::optional<int> InheritedListenerPort(int ADescriptor);
// Closes this process's descriptor of a listening socket without shutting the
// socket down: a copy that another process holds goes on listening.
void CloseListenerCopy(int ADescriptor);
// The port of a TCP socket (IPv4 or IPv6) listening on that descriptor; nothing
// for any other descriptor.
std::optional<int> ListeningTcpPort(int ADescriptor);
// Lets the socket's backlog hold as many connections as the system allows: the
// HTTP library listens with a backlog of 5, and a burst of connections beyond
// it would have every further connect wait for the retries of its SYN.
void WidenBacklog(int ADescriptor);
// The address family of Unix sockets, for the HTTP library's clients.
int UnixSocketFamily();
// The inherited descriptor is a listening Unix stream socket.
bool IsInheritedUnixListener(int ADescriptor);

// Keeps other processes of the same user from tracing this one or reading its
// memory (and it leaves no core file). False when the system refused.
bool ProtectFromInspection();

}  // namespace kestrum::platform
