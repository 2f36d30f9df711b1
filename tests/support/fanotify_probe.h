#pragma once
// Whether this kernel (or container) gives a root process fanotify's permission
// events: where it does not, the exec guard stays off and its tests skip.
#include <fcntl.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace kestrum::testing {

inline std::string FanotifyPermissionsUnavailable() {
  const int fd = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE);
  if (fd < 0) return std::string("no fanotify permission events here: ") + std::strerror(errno);
  close(fd);
  return {};
}

}  // namespace kestrum::testing
