/*
 * Reads an accepted connection's request head before anything else, so the caller can tell a
 * websocket upgrade from plain HTTP. cpp-httplib then parses those same bytes again through
 * TFdStream, which serves the saved head before reading the socket. THttpFront sends every GET and
 * POST to TLabProtocol::HandleHttp and turns its status into the reply body. Every socket wait
 * goes through poll with a time-out.
 */
#include "tools/labsim/http_link.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "common/utils.h"
#include "tools/labsim/wire.h"

namespace kestrum::labsim {

namespace {

// Returns true only when poll reports the event; a time-out or an error gives false. After EINTR
// the full time-out starts again.
bool WaitFor(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

// Scans the lines after the request line and matches header names in any case. The first match
// wins, and an absent header gives an empty text.
std::string HeaderValue(std::string_view head, std::string_view name) {
  std::size_t at = head.find("\r\n");
  while (at != std::string_view::npos && at + 2 < head.size()) {
    const std::size_t start = at + 2;
    const std::size_t end = head.find("\r\n", start);
    const std::string_view line = head.substr(start, end == std::string_view::npos ? end : end - start);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && SameText(Trim(line.substr(0, colon)), name)) {
      return Trim(line.substr(colon + 1));
    }
    at = end;
  }
  return "";
}

}  // namespace

void PeerAddress(int fd, bool ARemote, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  const int r = ARemote ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                       : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // Only an IPv4 address is written; on failure or another address family, ip and port keep the
  // caller's values.
  if (r != 0 || addr.ss_family != AF_INET) return;
  const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
  ip = text;
  port = ntohs(in->sin_port);
}

std::optional<TRequestHead> ReadRequestHead(int fd, std::chrono::milliseconds timeout, std::size_t cap) {
  TRequestHead head;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Stops at the blank line, at cap bytes, at the deadline, or when the peer closes or errors.
  // Each recv asks for no more than cap allows: with cap 8192 and 6000 bytes held, it asks for at
  // most 2192.
  while (head.Bytes.find("\r\n\r\n") == std::string::npos && head.Bytes.size() < cap) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !WaitFor(fd, POLLIN, left)) break;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, std::min(sizeof(buffer), cap - head.Bytes.size()), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    head.Bytes.append(buffer, static_cast<std::size_t>(n));
  }
  // A partial head, cut off by the cap or the time-out, is still parsed; only zero bytes gives
  // nullopt.
  if (head.Bytes.empty()) return std::nullopt;
  return ParseRequestHead(std::move(head.Bytes));
}

TRequestHead ParseRequestHead(std::string bytes) {
  TRequestHead head;
  head.Bytes = std::move(bytes);
  const std::string_view line = std::string_view(head.Bytes).substr(0, head.Bytes.find("\r\n"));
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // Method and Target are set only when the request line has two spaces. "GET /x" alone leaves
  // both empty, so WebsocketUpgrade stays false.
  if (sp2 != std::string_view::npos) {
    head.Method = std::string(line.substr(0, sp1));
    head.Target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  }
  // An upgrade needs the GET method and an Upgrade header that contains "websocket" in any case,
  // e.g. "WebSocket".
  head.WebsocketUpgrade =
      head.Method == "GET" && LowerCase(HeaderValue(head.Bytes, "Upgrade")).find("websocket") != std::string::npos;
  return head;
}

TFdStream::TFdStream(int fd, std::string prefix, std::chrono::milliseconds timeout)
    : FFd(fd), FBuffer(std::move(prefix)), FTimeout(timeout) {}

// Bytes still in the buffer, the saved prefix included, count as readable without polling the
// socket.
bool TFdStream::is_readable() const { return FOffset < FBuffer.size() || WaitFor(FFd, POLLIN, FTimeout); }

bool TFdStream::is_writable() const { return WaitFor(FFd, POLLOUT, FTimeout); }

bool TFdStream::WaitReadable(std::chrono::milliseconds timeout) const {
  return FOffset < FBuffer.size() || WaitFor(FFd, POLLIN, timeout);
}

ssize_t TFdStream::read(char* ptr, size_t size) {
  // The socket is read only after the buffer, which starts as the prefix, is used up.
  if (FOffset >= FBuffer.size()) {
    // httplib reads its request line byte by byte: fill a buffer instead of
    // asking the socket for every byte.
    if (!is_readable()) return -1;
    FBuffer.resize(4096);
    FOffset = 0;
    ssize_t n;
    do {
      n = ::recv(FFd, FBuffer.data(), FBuffer.size(), 0);
    } while (n < 0 && errno == EINTR);
    // On close or error the buffer is emptied so the next call goes back to the socket, and recv's
    // 0 or -1 is returned.
    FBuffer.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    if (n <= 0) return n;
  }
  const std::size_t count = std::min(size, FBuffer.size() - FOffset);
  std::copy_n(FBuffer.data() + FOffset, count, ptr);
  FOffset += count;
  return static_cast<ssize_t>(count);
}

ssize_t TFdStream::write(const char* ptr, size_t size) {
  if (!is_writable()) return -1;
  ssize_t n;
  do {
    // MSG_NOSIGNAL stops a closed peer from raising SIGPIPE; a short send returns the count
    // actually written.
    n = ::send(FFd, ptr, size, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n;
}

void TFdStream::get_remote_ip_and_port(std::string& ip, int& port) const { PeerAddress(FFd, true, ip, port); }

void TFdStream::get_local_ip_and_port(std::string& ip, int& port) const { PeerAddress(FFd, false, ip, port); }

THttpFront::THttpFront(TLabProtocol& protocol, THttpOptions options) : FProtocol(protocol), FOptions(options) {
  set_payload_max_length(FOptions.MaxBody);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { Answer(req, res); };
  Get(".*", handler);
  Post(".*", handler);
  // Errors that httplib answers itself (malformed request, body over the cap) carry
  // no body; the ones labsim answers do.
  set_error_handler([this](const httplib::Request& req, httplib::Response& res) {
    // Answer always sets a body, so only the errors httplib answers itself are logged.
    if (!res.body.empty()) return;
    FProtocol.LogEvent("http_error", "HTTP " + std::to_string(res.status) + " for " + req.method + " " + req.target);
  });
}

void THttpFront::Serve(int fd, std::string prefix) {
  TFdStream stream(fd, std::move(prefix), FOptions.Timeout);
  Serve(stream);
}

void THttpFront::Answer(const httplib::Request& req, httplib::Response& res) {
  THttpExchange exchange;
  exchange.Method = req.method;
  exchange.Version = req.version;
  const std::size_t q = req.target.find('?');
  // The path is percent-decoded from the raw target, falling back to httplib's path when decoding
  // fails. The query stays raw so the protocol can check its exact form.
  exchange.Path = PercentDecode(req.target.substr(0, q)).value_or(req.path);
  if (q != std::string::npos) exchange.RawQuery = req.target.substr(q + 1);
  exchange.RemoteAddr = req.remote_addr;
  exchange.Body = req.body;
  exchange.Tls = FOptions.Tls;
  const THttpAnswer answer = FProtocol.HandleHttp(exchange);
  res.status = answer.Status;
  // Only status 200 carries the protocol's body. Any other status gets text, "Not Found" for 404
  // and "Upgrade Required" otherwise.
  if (answer.Status == 200) {
    res.set_content(answer.Body, "application/octet-stream");
  } else {
    res.set_content(answer.Status == 404 ? "Not Found\n" : "Upgrade Required\n", "text/plain");
  }
}

}  // namespace kestrum::labsim
