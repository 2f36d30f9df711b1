#pragma once
// A listening socket on the loopback interface, bound by one process and handed
// to another that it starts (StationDesk's command server): the port is chosen
// by the system and held from the first moment, so no other program can take it.
#include <optional>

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

// The port of the loopback TCP socket listening on that inherited descriptor;
// nothing when the descriptor is not open or is no such socket.
std::optional<int> InheritedListenerPort(int ADescriptor);

// Keeps other processes of the same user from tracing this one or reading its
// memory (and it leaves no core file). False when the system refused.
bool ProtectFromInspection();

}  // namespace kestrum::platform
