#pragma once
// A socket of the test listening on 127.0.0.1: another program that holds a
// port the system under test wants.
#include <memory>

#include "platform/listening_socket.h"

namespace kestrum::testing {

class PortHolder {
 public:
  // A port the system chooses; Port() is 0 when none could be had.
  PortHolder();

  int Port() const { return FPort; }
  // Closes the socket: the port is free (Port() still names it).
  void Release() { FSocket.reset(); }

 private:
  std::unique_ptr<platform::TLoopbackListener> FSocket;
  int FPort = 0;
};

}  // namespace kestrum::testing
