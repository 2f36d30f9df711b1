/*
 * Takes a secret of a known length from a pipe descriptor. It reads exactly ASize bytes within
 * ATimeout and closes the descriptor whatever the outcome. On any shortfall it wipes what arrived
 * and reports why in AError.
 */
#include "platform/secret_input.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kestrum::platform {

namespace {

std::string SystemText(int AError) { return std::strerror(AError); }

}  // namespace

std::optional<TBytes> ReadSecretFromDescriptor(int ADescriptor, std::size_t ASize, std::string& AError,
                                               std::chrono::milliseconds ATimeout) {
  struct stat info {};
  if (::fstat(ADescriptor, &info) != 0) {
    AError = "descriptor " + std::to_string(ADescriptor) + " is not open";
    return std::nullopt;
  }
  // Only a pipe: a terminal or a file left open by chance is no hand-over.
  if (!S_ISFIFO(info.st_mode)) {
    AError = "descriptor " + std::to_string(ADescriptor) + " is not a pipe";
    return std::nullopt;
  }
  TBytes secret(ASize);
  std::size_t got = 0;
  const auto deadline = std::chrono::steady_clock::now() + ATimeout;
  while (got < ASize) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd wait{ADescriptor, POLLIN, 0};
    // Once the deadline has passed the wait becomes 0 ms: bytes already in the pipe are still
    // read, and only an empty pipe ends the loop.
    const int ready = ::poll(&wait, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      AError = ready == 0 ? "nothing arrived on the pipe in time" : SystemText(errno);
      break;
    }
    // Each read asks only for what is still missing, so bytes beyond ASize stay in the pipe.
    const ssize_t n = ::read(ADescriptor, secret.data() + got, ASize - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      AError = n == 0 ? "the pipe ended after " + std::to_string(got) + " of " + std::to_string(ASize) + " bytes"
                      : SystemText(errno);
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  ::close(ADescriptor);
  if (got < ASize) {
    // The bytes that did arrive are zeroed before the buffer is dropped.
    std::fill(secret.begin(), secret.end(), 0);
    return std::nullopt;
  }
  return secret;
}

}  // namespace kestrum::platform
