/*
 * Locks or releases switching between virtual consoles through an ioctl on the console device. The
 * device is opened for each call, and failures are reported and returned as false.
 */
#include "platform/linux/vt_switch.h"

#include <fcntl.h>
#include <linux/vt.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/diagnostics.h"

namespace kestrum::platform {

bool TVtSwitch::SetSwitchLocked(bool locked) {
  const int fd = ::open(FDevice.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    ReportProblem("Cannot open " + FDevice + " to " + (locked ? "lock" : "release") +
                  " the console switch: " + std::strerror(errno));
    return false;
  }
  const int result = ::ioctl(fd, locked ? VT_LOCKSWITCH : VT_UNLOCKSWITCH, 0);
  // errno is saved before close, which may overwrite it.
  const int error = errno;
  ::close(fd);
  if (result != 0) {
    ReportProblem(std::string("Cannot ") + (locked ? "lock" : "release") + " the console switch: " + std::strerror(error));
    return false;
  }
  return true;
}

}  // namespace kestrum::platform
