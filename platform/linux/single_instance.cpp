/*
 * Holds an exclusive flock on a lock file for the object's lifetime, so only one process at a time
 * reaches the Acquired state; the lock ends when the destructor closes the descriptor.
 */
#include "platform/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kestrum::platform {

TSingleInstance::TSingleInstance(const std::string& ALockFile) {
  // No following of links: the folder may be one others can write to.
  FDescriptor = ::open(ALockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (FDescriptor < 0) {
    FError = std::string("Cannot open ") + ALockFile + ": " + std::strerror(errno);
    return;
  }
  if (::flock(FDescriptor, LOCK_EX | LOCK_NB) == 0) {
    FState = TState::Acquired;
    return;
  }
  const int error = errno;
  ::close(FDescriptor);
  FDescriptor = -1;
  // EWOULDBLOCK means another open of the file holds the lock; any other failure is reported in
  // FError instead.
  if (error == EWOULDBLOCK) {
    FState = TState::HeldElsewhere;
  } else {
    FError = std::string("Cannot lock ") + ALockFile + ": " + std::strerror(error);
  }
}

TSingleInstance::~TSingleInstance() {
  if (FDescriptor >= 0) ::close(FDescriptor);
}

std::string UserRuntimeFolder() {
  const char* folder = std::getenv("XDG_RUNTIME_DIR");
  if (folder == nullptr || *folder == '\0') return {};
  std::string path(folder);
  // A trailing '/' is added so callers can append a file name directly.
  if (path.back() != '/') path += '/';
  return path;
}

}  // namespace kestrum::platform
