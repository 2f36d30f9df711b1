#pragma once
// The kernel's switch lock of the virtual consoles (VT_LOCKSWITCH on /dev/tty0).
#include <string>

#include "platform/console_switch.h"

namespace kestrum::platform {

class TVtSwitch final : public IConsoleSwitch {
 public:
  explicit TVtSwitch(std::string device = "/dev/tty0") : FDevice(std::move(device)) {}
  // A machine without virtual consoles (a container) has nothing to lock: reported, false.
  bool SetSwitchLocked(bool locked) override;

 private:
  std::string FDevice;
};

}  // namespace kestrum::platform
