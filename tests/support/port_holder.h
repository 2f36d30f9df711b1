#pragma once
// A socket of the test listening on 127.0.0.1: another program that holds a
// port the system under test wants.
namespace kestrum::testing {

class PortHolder {
 public:
  // A port the system chooses; Port() is 0 when none could be had.
  PortHolder();
  ~PortHolder();
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;

  int Port() const { return FPort; }
  // Closes the socket: the port is free (Port() still names it).
  void Release();

 private:
  int FFd = -1;
  int FPort = 0;
};

}  // namespace kestrum::testing
