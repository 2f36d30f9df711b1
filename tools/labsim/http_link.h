#pragma once
// Plain HTTP on an accepted connection: the request head is read first (so that
// the listener can tell a websocket upgrade apart), then cpp-httplib parses and
// answers the request with the head handed back to it.
#include <httplib.h>

#include <chrono>
#include <optional>
#include <string>

#include "tools/labsim/lab_protocol.h"

namespace kestrum::labsim {

struct TRequestHead {
  std::string Bytes;  // everything read so far, possibly a little of the body
  std::string Method;
  std::string Target;
  bool WebsocketUpgrade = false;
};

// Reads until the end of the header block (or `cap` bytes); nullopt when the peer
// sent nothing before closing or before the time-out.
std::optional<TRequestHead> ReadRequestHead(int fd, std::chrono::milliseconds timeout, std::size_t cap);
// What the bytes read so far say: the request line's method and target, and
// whether the headers ask for a websocket.
TRequestHead ParseRequestHead(std::string bytes);

// The address of a connected socket's peer (ARemote) or its own; left as it is
// when it is no IPv4 address.
void PeerAddress(int fd, bool ARemote, std::string& ip, int& port);

// An httplib stream over a connected socket, serving `prefix` before the socket's
// own bytes; every wait is bounded by the time-out.
class TFdStream final : public httplib::Stream {
 public:
  TFdStream(int fd, std::string prefix, std::chrono::milliseconds timeout);
  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return FFd; }
  bool WaitReadable(std::chrono::milliseconds timeout) const;

 private:
  int FFd;
  std::string FBuffer;
  std::size_t FOffset = 0;
  std::chrono::milliseconds FTimeout;
};

struct THttpOptions {
  std::size_t MaxBody = 8 * 1024 * 1024;
  std::chrono::milliseconds Timeout{20000};
  std::chrono::milliseconds KeepAlive{5000};
  int MaxRequestsPerConnection = 10;
  bool Tls = false;  // the connections come over TLS (the exchanges say so)
};

class THttpFront : private httplib::Server {
 public:
  THttpFront(TLabProtocol& protocol, THttpOptions options);
  // Serves the requests of one connection until it closes; an HTTP/1.0 request
  // without keep-alive closes it after its answer. The socket is not closed here.
  void Serve(int fd, std::string prefix);
  // The same over a stream of one's own (a TLS connection).
  template <typename TStream>
  void Serve(TStream& AStream) {
    bool closed = false;
    for (int count = 0; !closed && count < FOptions.MaxRequestsPerConnection; ++count) {
      if (count > 0 && !AStream.WaitReadable(FOptions.KeepAlive)) break;
      const bool last = count + 1 == FOptions.MaxRequestsPerConnection;
      if (!process_request(AStream, last, closed, [](httplib::Request&) {})) break;
    }
  }

 private:
  void Answer(const httplib::Request& req, httplib::Response& res);

  TLabProtocol& FProtocol;
  THttpOptions FOptions;
};

}  // namespace kestrum::labsim
