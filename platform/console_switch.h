#pragma once
// Switching between the machine's virtual consoles. While the station's screen
// is locked, a change to a text console (Ctrl+Alt+F3) would hand the student a
// login prompt beside the lock: the X server switches consoles itself, and no
// keyboard grab stops it. The kernel can refuse every switch until released.
namespace kestrum::platform {

class IConsoleSwitch {
 public:
  virtual ~IConsoleSwitch() = default;
  // Refuses (true) or allows (false) every change of the active virtual console,
  // machine-wide. True when the kernel took the request.
  virtual bool SetSwitchLocked(bool locked) = 0;
};

}  // namespace kestrum::platform
