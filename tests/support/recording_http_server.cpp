/*
 * Runs one background thread that accepts loopback connections one after another, reads a single
 * request from each, records it and answers as the current handler says. The constructor binds,
 * reads back the port and starts the thread. The destructor writes to a wake pipe that Serve and
 * every WaitReadable poll alongside their socket, which ends the accept loop and any wait on a
 * connection. FLock guards the handler and the request list, and FChanged wakes WaitForRequests
 * after each recorded request.
 */
#include "tests/support/recording_http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace kestrum::testing {

namespace {

// How long a client may take to send its request before the server gives up.
constexpr int kRequestTimeoutMs = 10000;
// Reading stops at 64 MiB even if the announced body is longer, and the request then stays
// incomplete.
constexpr std::size_t kMaxRequestSize = 64u * 1024u * 1024u;

bool SameTextAscii(std::string_view a, std::string_view b) {
  // Compares case-insensitively for ASCII only, through unsigned char so that bytes above 127 are
  // valid input to tolower.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

void SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    // A send error also ends the loop, so a client that has gone cannot keep this thread busy.
    if (sent <= 0) return;  // the client left: nothing more to do
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
}

// Splits the head once it is complete; false while more bytes are needed.
bool ParseHead(TRecordedRequest& request, std::size_t& bodyStart, std::size_t& bodyLength) {
  // Until the blank line arrives, nothing is parsed and the caller keeps reading.
  const auto end = request.Raw.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  // For "GET / HTTP/1.0\r\n\r\n" the blank line starts at 14, so the body starts at 18.
  bodyStart = end + 4;
  const std::string head = request.Raw.substr(0, end);
  std::size_t pos = head.find("\r\n");
  request.RequestLine = head.substr(0, pos);
  const auto firstSpace = request.RequestLine.find(' ');
  const auto lastSpace = request.RequestLine.rfind(' ');
  // With fewer than two spaces, Method, Target and Version stay empty, but RequestLine still holds
  // the line.
  if (firstSpace != std::string::npos && lastSpace > firstSpace) {
    request.Method = request.RequestLine.substr(0, firstSpace);
    request.Target = request.RequestLine.substr(firstSpace + 1, lastSpace - firstSpace - 1);
    request.Version = request.RequestLine.substr(lastSpace + 1);
  }
  bodyLength = 0;
  // Each pass takes the line after the CRLF at pos; once the last line has been taken, pos becomes
  // npos and the loop ends.
  while (pos != std::string::npos) {
    const std::size_t start = pos + 2;
    pos = head.find("\r\n", start);
    const std::string line = head.substr(start, pos == std::string::npos ? std::string::npos : pos - start);
    const auto colon = line.find(':');
    // Lines without a colon are skipped and not recorded as headers.
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    // Only leading blanks are stripped, so trailing spaces stay part of the recorded value.
    value.erase(0, value.find_first_not_of(" \t"));
    request.Headers.emplace_back(line.substr(0, colon), value);
    if (SameTextAscii(line.substr(0, colon), "Content-Length")) {
      try {
        // A later Content-Length replaces an earlier one. stoull reads a leading number, so
        // "12abc" gives 12, while a value with no digits gives 0, which means no body.
        bodyLength = std::stoull(value);
      } catch (const std::exception&) {
        bodyLength = 0;
      }
    }
  }
  return true;
}

}  // namespace

std::string TRecordedRequest::Header(std::string_view AName) const {
  for (const auto& [name, value] : Headers) {
    if (SameTextAscii(name, AName)) return value;
  }
  return {};
}

std::string TRecordedRequest::Query() const {
  // The query excludes the "?" itself; a target without "?" has no query.
  const auto mark = Target.find('?');
  return mark == std::string::npos ? std::string() : Target.substr(mark + 1);
}

std::string TRecordedRequest::QueryValue(std::string_view AName) const {
  const std::string query = Query();
  std::size_t pos = 0;
  // Using <= lets an empty last part, as in "a=1&", be visited too; for an empty query the single
  // empty part has no "=" and the loop then ends.
  while (pos <= query.size()) {
    const auto end = std::min(query.find('&', pos), query.size());
    const std::string part = query.substr(pos, end - pos);
    const auto equals = part.find('=');
    // The name must match the whole key. For "a=1&ab=2" with name "ab", the first part fails at
    // the compare and the second gives "2". A part without "=" never matches.
    if (equals != std::string::npos && part.compare(0, equals, AName) == 0 && equals == AName.size()) {
      return part.substr(equals + 1);
    }
    pos = end + 1;
  }
  return {};
}

TRecordingHttpServer::TRecordingHttpServer() {
  // The pipe is made before the thread can start, because Serve and WaitReadable poll its read
  // end.
  if (::pipe2(FWakePipe, O_CLOEXEC) != 0) throw std::runtime_error("cannot create a pipe");
  FListenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (FListenFd < 0) throw std::runtime_error("cannot create a socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port, and getsockname reads back which one it chose.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(FListenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(FListenFd, 16) != 0 ||
      ::getsockname(FListenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  FPort = ntohs(address.sin_port);
  // The default handler returns a default TCannedResponse: 200 "OK" with an empty body and a
  // Content-Length.
  FHandler = [](const TRecordedRequest&) { return TCannedResponse{}; };
  // The thread starts last, so Serve only ever sees members that are fully set up.
  FThread = std::thread([this] { Serve(); });
}

TRecordingHttpServer::~TRecordingHttpServer() {
  const char stop = 's';
  // The byte is never read, so the pipe stays readable and every later poll in Serve or
  // WaitReadable sees the stop signal, including a stalled connection's wait.
  [[maybe_unused]] const auto written = ::write(FWakePipe[1], &stop, 1);
  if (FThread.joinable()) FThread.join();
  ::close(FListenFd);
  ::close(FWakePipe[0]);
  ::close(FWakePipe[1]);
}

std::string TRecordingHttpServer::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(FPort); }

void TRecordingHttpServer::SetHandler(THandler AHandler) {
  std::lock_guard lock(FLock);
  FHandler = std::move(AHandler);
}

void TRecordingHttpServer::SetResponse(TCannedResponse AResponse) {
  // The response is captured by value, so each request gets its own copy of the same answer.
  SetHandler([AResponse](const TRecordedRequest&) { return AResponse; });
}

std::vector<TRecordedRequest> TRecordingHttpServer::Requests() const {
  std::lock_guard lock(FLock);
  return FRequests;
}

std::size_t TRecordingHttpServer::RequestCount() const {
  std::lock_guard lock(FLock);
  return FRequests.size();
}

TRecordedRequest TRecordingHttpServer::LastRequest() const {
  std::lock_guard lock(FLock);
  return FRequests.empty() ? TRecordedRequest{} : FRequests.back();
}

void TRecordingHttpServer::ClearRequests() {
  std::lock_guard lock(FLock);
  FRequests.clear();
}

bool TRecordingHttpServer::WaitForRequests(std::size_t ACount, std::chrono::milliseconds ATimeout) const {
  std::unique_lock lock(FLock);
  // Counts every recorded request, complete or not, and returns false when the timeout passes
  // first.
  return FChanged.wait_for(lock, ATimeout, [&] { return FRequests.size() >= ACount; });
}

// True when the socket has data (or was closed); false on time-out or stop.
bool TRecordingHttpServer::WaitReadable(int AFd, int ATimeoutMs) const {
  pollfd fds[2] = {{AFd, POLLIN, 0}, {FWakePipe[0], POLLIN, 0}};
  const int ready = ::poll(fds, 2, ATimeoutMs);
  // The stop signal wins even when the socket also has data, so a stopping server reads nothing
  // more.
  return ready > 0 && fds[1].revents == 0 && fds[0].revents != 0;
}

void TRecordingHttpServer::Serve() {
  while (true) {
    pollfd fds[2] = {{FListenFd, POLLIN, 0}, {FWakePipe[0], POLLIN, 0}};
    // A failed poll, such as one interrupted by a signal, is simply retried.
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    const int fd = ::accept4(FListenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // The connection is handled on this thread, so the next accept waits until this one is closed.
    HandleConnection(fd);
  }
}

void TRecordingHttpServer::HandleConnection(int AFd) {
  TRecordedRequest request;
  std::size_t bodyStart = 0;
  std::size_t bodyLength = 0;
  bool headDone = false;
  char buffer[65536];
  // Reading ends at the size cap, when head and body are complete, on timeout or stop, at end of
  // stream, or when the first byte is not an upper-case letter.
  while (request.Raw.size() < kMaxRequestSize) {
    // The check comes before the next read, so a complete request never waits for bytes that are
    // not coming.
    if (headDone && request.Raw.size() >= bodyStart + bodyLength) {
      request.Complete = true;
      break;
    }
    // A client that sends nothing for 10 seconds leaves its request incomplete.
    if (!WaitReadable(AFd, kRequestTimeoutMs)) break;
    const ssize_t got = ::recv(AFd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    request.Raw.append(buffer, static_cast<std::size_t>(got));
    // Not HTTP (a TLS hello, say): keep what came and hang up.
    if (!std::isupper(static_cast<unsigned char>(request.Raw.front()))) break;
    // Once the head is parsed, bodyStart and bodyLength are fixed and only the size check above
    // decides completion.
    if (!headDone) headDone = ParseHead(request, bodyStart, bodyLength);
  }
  // Any bytes beyond the announced length stay in Raw but are not part of Body.
  if (request.Complete) request.Body = request.Raw.substr(bodyStart, bodyLength);

  THandler handler;
  {
    std::lock_guard lock(FLock);
    // The handler is copied and then called outside the lock, so it may call Requests() or
    // SetHandler() without deadlocking on the non-recursive mutex.
    handler = FHandler;
  }
  TCannedResponse response;
  // Incomplete requests never reach the handler.
  if (request.Complete) response = handler(request);
  {
    std::lock_guard lock(FLock);
    // The request is recorded after the handler has run but before the answer is sent, so a woken
    // waiter may still find the reply in flight.
    FRequests.push_back(request);
  }
  FChanged.notify_all();

  // An incomplete request is recorded but closed without any answer.
  if (!request.Complete) {
    ::close(AFd);
    return;
  }
  switch (response.Action) {
    case TCannedResponse::TAction::Answer: {
      std::string head = "HTTP/1.0 " + std::to_string(response.Status) + " " + response.Reason + "\r\n";
      for (const auto& [name, value] : response.Headers) head += name + ": " + value + "\r\n";
      // With SendContentLength false the client can find the end of the body only when the
      // connection closes.
      if (response.SendContentLength) head += "Content-Length: " + std::to_string(response.Body.size()) + "\r\n";
      head += "\r\n";
      SendAll(AFd, head);
      SendAll(AFd, response.Body);
      ::shutdown(AFd, SHUT_WR);
      // Let the client read to the end before the socket goes.
      while (WaitReadable(AFd, 2000) && ::recv(AFd, buffer, sizeof buffer, 0) > 0) {
      }
      // The drain ends when the client closes, on an error, after 2 seconds without data, or on
      // stop.
      break;
    }
    case TCannedResponse::TAction::Reset: {
      // A linger of zero seconds makes the close below reset the connection instead of ending it
      // normally.
      linger hard{1, 0};
      ::setsockopt(AFd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      break;
    }
    case TCannedResponse::TAction::Close:
      break;
    case TCannedResponse::TAction::Stall:
      // Waits with no timeout: only the client leaving or the destructor's stop signal ends a
      // stall.
      while (WaitReadable(AFd, -1) && ::recv(AFd, buffer, sizeof buffer, 0) > 0) {
      }
      break;
  }
  ::close(AFd);
}

}  // namespace kestrum::testing
