#pragma once
// One outbound HTTP(S) request to the lab server, answered whole in memory.
// Every call has its own connection: calls from different threads never share
// anything. TLS is 1.2 or newer with the peer's certificate and name checked
// against the system's trust store; the product-key value "ServerCAFile" may
// name an extra CA file (PEM) for a lab's own server certificate, and
// "TLSNoVerify" = "1" switches the checks off (logged as a warning at each use).
// No cookies, no proxy (not even from the environment), no redirects.
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/types.h"

namespace kestrum {

// Answers larger than this are refused: the server's answers are small documents.
inline constexpr std::size_t kMaxHttpAnswerSize = 16u * 1024u * 1024u;

struct THttpRequest {
  std::string Method = "GET";  // "GET" or "POST"
  std::string Url;
  TBytes Body;                 // sent with POST, as raw bytes
  std::string ContentType = "application/octet-stream";
  bool Http10 = true;          // the "HTTP/1.0" request line
  int ConnectTimeoutMs = 20000;
  // The longest wait for the next byte of the answer (the server may be slow to
  // begin). The whole exchange is bounded too: connect time-out plus twice this.
  int ReadTimeoutMs = 60000;
  std::size_t MaxAnswerSize = kMaxHttpAnswerSize;
  // Asked while the request runs (at least once a second, also while the peer
  // is silent); answering true ends it at once with EHttpError. Lets a stopping
  // thread leave a request without waiting for its time-outs.
  std::function<bool()> Cancelled;
};

struct THttpResponse {
  long Status = 0;
  TBytes Body;
  // The length the server announced in Content-Length; -1 when it announced none.
  long long AnnouncedLength = -1;
};

// A request that failed: no connection, time-out, TLS failure, an HTTP status
// other than 2xx, an answer over the size limit. SystemError is the socket's
// errno when the failure came from the socket (ECONNRESET for a reset), else 0;
// Status the server's HTTP status when it answered with an error, else 0.
class EHttpError : public std::runtime_error {
 public:
  EHttpError(const std::string& AMessage, int ASystemError, long AStatus = 0)
      : std::runtime_error(AMessage), FSystemError(ASystemError), FStatus(AStatus) {}
  int SystemError() const { return FSystemError; }
  long Status() const { return FStatus; }

 private:
  int FSystemError;
  long FStatus;
};

// Whether the URL gets a TLS transport: its first 8 characters, in any case, are "https://".
bool UsesTls(std::string_view AUrl);

// Whether HTTPS requests check the server's certificate and name (the product-key
// value "TLSNoVerify" is not "1").
bool TlsChecksOn();

// Sends the request and reads the whole answer; raises EHttpError.
THttpResponse SendHttpRequest(const THttpRequest& ARequest);

}  // namespace kestrum
