/*
 * Carries one answer through an anonymous pipe. TResultPipe makes both ends. The reading side
 * closes its own copy of the writing end with CloseWritingEnd and then collects everything with
 * ReadAll, while the writing side hands WriteResult a descriptor of the pipe. ReadAll returns only
 * at end of file, and a pipe reports end of file only once every writing end is closed, so a
 * writing end still open in the reading process keeps ReadAll waiting until its timeout.
 */
#include "platform/result_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/types.h"

namespace kestrum::platform {

namespace {
std::string ErrorText(int AError) { return std::error_code(AError, std::generic_category()).message(); }
}  // namespace

TResultPipe::TResultPipe() {
  int ends[2];
  // With O_CLOEXEC, neither end survives an exec unless it is first duplicated onto a descriptor
  // without the flag.
  if (::pipe2(ends, O_CLOEXEC) != 0) throw PlatformError("cannot make a pipe: " + ErrorText(errno));
  FReading = ends[0];
  FWriting = ends[1];
}

TResultPipe::~TResultPipe() {
  CloseWritingEnd();
  if (FReading >= 0) ::close(FReading);
}

void TResultPipe::CloseWritingEnd() {
  if (FWriting >= 0) ::close(FWriting);
  FWriting = -1;
}

std::optional<std::string> TResultPipe::ReadAll(std::size_t AMaxBytes, std::chrono::milliseconds ATimeout,
                                                std::string& AError) {
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + ATimeout;
  char buffer[64 * 1024];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      AError = "no whole answer within " + std::to_string(ATimeout.count()) + " ms";
      return std::nullopt;
    }
    pollfd watched{FReading, POLLIN, 0};
    const int ready = ::poll(&watched, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      AError = "cannot wait for the answer: " + ErrorText(errno);
      return std::nullopt;
    }
    if (ready == 0) continue;
    const ssize_t got = ::read(FReading, buffer, sizeof buffer);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got < 0) {
      AError = "cannot read the answer: " + ErrorText(errno);
      return std::nullopt;
    }
    if (got == 0) return answer;
    // The limit counts the whole answer: with AMaxBytes 10, 8 bytes held and 4 more read, 12
    // exceeds it and the answer is refused rather than cut.
    if (answer.size() + static_cast<std::size_t>(got) > AMaxBytes) {
      AError = "the answer is larger than " + std::to_string(AMaxBytes) + " bytes";
      return std::nullopt;
    }
    answer.append(buffer, static_cast<std::size_t>(got));
  }
}

bool WriteResult(int ADescriptor, std::string_view AAnswer) {
  struct stat status {};
  // A negative or closed descriptor, or anything other than a pipe, is refused before a byte is
  // written.
  if (ADescriptor < 0 || ::fstat(ADescriptor, &status) != 0 || !S_ISFIFO(status.st_mode)) return false;
  // A reader that has gone is a failed write, not a signal that ends the program.
  ::signal(SIGPIPE, SIG_IGN);
  while (!AAnswer.empty()) {
    const ssize_t written = ::write(ADescriptor, AAnswer.data(), AAnswer.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    AAnswer.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace kestrum::platform
