/*
 * Makes a pipe whose reading end can be closed early, and tells the state of a held pipe
 * descriptor: missing, still held by some writer, or hung up.
 */
#include "platform/hang_up_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/types.h"

namespace kestrum::platform {

THangUpPipe::THangUpPipe() {
  int ends[2];
  // O_CLOEXEC keeps both ends out of programs this process starts; a failure throws PlatformError
  // with the errno text.
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    throw PlatformError("cannot make a pipe: " + std::error_code(errno, std::generic_category()).message());
  }
  FReading = ends[0];
  FWriting = ends[1];
}

THangUpPipe::~THangUpPipe() {
  CloseReadingEnd();
  if (FWriting >= 0) ::close(FWriting);
}

void THangUpPipe::CloseReadingEnd() {
  if (FReading >= 0) ::close(FReading);
  FReading = -1;
}

THeldPipe HeldPipeState(int ADescriptor) {
  struct stat status {};
  // A negative descriptor, a failed fstat or anything but a FIFO counts as Missing.
  if (ADescriptor < 0 || ::fstat(ADescriptor, &status) != 0 || !S_ISFIFO(status.st_mode)) return THeldPipe::Missing;
  pollfd watched{ADescriptor, POLLIN, 0};
  int ready = 0;
  do {
    // A zero timeout makes this a check that never waits.
    ready = ::poll(&watched, 1, 0);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0 || (watched.revents & POLLNVAL) != 0) return THeldPipe::Missing;
  // Only the end of every writer is a hang-up: nothing is written into it.
  return (watched.revents & (POLLHUP | POLLERR)) != 0 ? THeldPipe::HungUp : THeldPipe::Held;
}

}  // namespace kestrum::platform
