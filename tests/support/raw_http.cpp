#include "tests/support/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

namespace kestrum::testing {

RawConnection::RawConnection(int port, const std::string& from) {
  FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (FFd < 0) return;
  // Binding before connect sets the source address the server sees; a bad address or a failed bind
  // leaves the object unconnected.
  if (!from.empty()) {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    if (::inet_pton(AF_INET, from.c_str(), &source.sin_addr) != 1 ||
        ::bind(FFd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
      Close();
      return;
    }
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On failure FFd becomes -1, which is what Connected() reports.
  if (::connect(FFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) Close();
}

RawConnection::~RawConnection() { Close(); }

void RawConnection::Close() {
  if (FFd >= 0) ::close(FFd);
  FFd = -1;
}

bool RawConnection::Send(std::string_view bytes) {
  while (FFd >= 0 && !bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the test process.
    const ssize_t sent = ::send(FFd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    // A partial send only shortens the remaining bytes, and the loop sends the rest.
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return FFd >= 0;
}

bool RawConnection::ClosedWithin(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A connection already seen at its end returns true at once on later calls.
  while (FFd >= 0 && !FEnded) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd entry{FFd, POLLIN, 0};
    // The remaining time is clamped at 0, so a passed deadline becomes one non-blocking poll
    // instead of a negative, endless wait.
    const int ready = ::poll(&entry, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    // A timeout or a poll error returns false; bytes read so far stay in FReceived.
    if (ready <= 0) return false;
    char buffer[4096];
    const ssize_t count = ::recv(FFd, buffer, sizeof buffer, 0);
    if (count < 0 && errno == EINTR) continue;
    // Both end of stream (0) and a receive error count as the server closing the connection.
    if (count <= 0) {
      FEnded = true;
    } else {
      FReceived.append(buffer, static_cast<std::size_t>(count));
    }
  }
  return true;
}

std::string RawConnection::ReadUntilClosed(std::chrono::milliseconds timeout) {
  // The result of the wait is ignored: on timeout this returns whatever arrived so far.
  ClosedWithin(timeout);
  return FReceived;
}

int AnswerStatus(std::string_view answer) {
  if (!answer.starts_with("HTTP/1.") || answer.size() < 12) return 0;
  int status = 0;
  // The status must fill exactly the three bytes after "HTTP/1.x ". "HTTP/1.1 503 Busy" gives 503,
  // while "HTTP/1.1 5x3" stops parsing at "x", so end falls short and the result is 0.
  const auto [end, error] = std::from_chars(answer.data() + 9, answer.data() + 12, status);
  return error == std::errc() && end == answer.data() + 12 ? status : 0;
}

}  // namespace kestrum::testing
