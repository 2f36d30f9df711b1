#pragma once
// A TCP client of the test on 127.0.0.1 that sends bytes as the test says: a
// header a byte at a time, a body announced and never sent, requests no HTTP
// client library would send.
#include <chrono>
#include <string>
#include <string_view>

namespace kestrum::testing {

class RawConnection {
 public:
  // Connects at once, from the given loopback address ("127.0.0.7": another
  // peer of the server) or any; Connected() says whether it did.
  explicit RawConnection(int port, const std::string& from = "");
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool Connected() const { return FFd >= 0; }
  // False once the server has closed the connection (or never had it).
  bool Send(std::string_view bytes);
  // Everything the server sends until it closes the connection, at most for
  // the timeout.
  std::string ReadUntilClosed(std::chrono::milliseconds timeout);
  // The server has closed the connection: a read gives its end (after whatever
  // it answered) within the timeout.
  bool ClosedWithin(std::chrono::milliseconds timeout);
  void Close();

 private:
  int FFd = -1;
  bool FEnded = false;
  std::string FReceived;
};

// The status code of an HTTP answer ("HTTP/1.1 503 ..."); 0 for anything else.
int AnswerStatus(std::string_view answer);

}  // namespace kestrum::testing
