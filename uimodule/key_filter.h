#pragma once
// The lock form's key rules. They were first written in Windows virtual-key
// codes, so they stay in those codes; the keys that reach StationDesk through
// its grab are turned into them through one table of X keysyms.
#include <cstdint>

#include "uimodule/wanted_screen.h"

namespace kestrum {

struct TKeyEvent {
  std::uint32_t VirtualKey = 0;
  std::uint32_t ScanCode = 0;
  bool CtrlDown = false;
  bool AltDown = false;
  bool WinDown = false;
};

enum class TKeyVerdict { Pass, Swallow };

// The first rule that matches decides. AAccessibility lets the Ctrl and Alt keys,
// Ctrl+J and Ctrl+N through while locked.
TKeyVerdict FilterKey(TKeyboardFilter AFilter, bool AAccessibility, const TKeyEvent& AEvent);

// The virtual key of an X keysym; 0 for a key without one (it passes the normal rules).
std::uint32_t VirtualKeyOfKeysym(std::uint32_t AKeysym);
// The keyboard scan code of an X key: both Ctrl keys are 29 and both Alt keys 56,
// as the rules expect; the main block is the X keycode less 8; 0 for the rest.
std::uint32_t ScanCodeOfKey(std::uint32_t AKeysym, std::uint32_t AKeycode);

}  // namespace kestrum
