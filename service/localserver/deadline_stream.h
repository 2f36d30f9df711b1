#pragma once
// The stream of one connection of a bounded HTTP server: the request must be
// read whole before a deadline that counts from the start of the connection, so
// that a peer sending a byte now and then cannot keep it; the request line and
// header together are capped as well (the library reads a line to its end before
// it checks the line's length); the answer must be written within its own time.
#include <httplib.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <string>

#include "platform/connection_socket.h"

namespace kestrum {

class TDeadlineStream final : public httplib::Stream {
 public:
  using TClock = std::chrono::steady_clock;

  TDeadlineStream(socket_t ASocket, platform::TSocketEnd APeer, TClock::time_point AReadDeadline,
                  std::chrono::milliseconds AWriteTime, std::size_t AMaxHeader);

  // The header has been read: from here on only the deadline bounds the reads.
  void HeaderRead() { FInHeader = false; }
  // A read found the deadline passed, or the header over its cap.
  bool TimedOut() const { return FTimedOut; }
  bool HeaderTooLarge() const { return FHeaderTooLarge; }

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return FSocket; }

 private:
  std::chrono::milliseconds Left(TClock::time_point ADeadline) const;

  const socket_t FSocket;
  const platform::TSocketEnd FPeer;
  const TClock::time_point FReadDeadline;
  const std::chrono::milliseconds FWriteTime;
  const std::size_t FMaxHeader;
  // Set at the first write: the whole answer must be written by then.
  TClock::time_point FWriteDeadline{};
  bool FWriting = false;
  bool FInHeader = true;
  std::size_t FHeaderBytes = 0;
  mutable bool FTimedOut = false;
  bool FHeaderTooLarge = false;
  // The library reads the request line and header a byte at a time.
  std::array<char, 4096> FBuffer{};
  std::size_t FOffset = 0;
  std::size_t FFilled = 0;
};

}  // namespace kestrum
