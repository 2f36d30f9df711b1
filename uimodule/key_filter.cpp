#include "uimodule/key_filter.h"

#include <algorithm>
#include <array>
#include <utility>

namespace kestrum {

namespace {

constexpr std::uint32_t kVkTab = 9;
constexpr std::uint32_t kVkEscape = 27;
constexpr std::uint32_t kVkShift = 16;
constexpr std::uint32_t kVkLShift = 160;
constexpr std::uint32_t kVkRShift = 161;
constexpr std::uint32_t kVkLControl = 162;
constexpr std::uint32_t kVkRMenu = 165;
constexpr std::uint32_t kVkLWin = 91;
constexpr std::uint32_t kVkRWin = 92;
constexpr std::uint32_t kVkF1 = 112;
constexpr std::uint32_t kVkF24 = 135;
constexpr std::uint32_t kCtrlScanCode = 29;

bool Between(std::uint32_t AValue, std::uint32_t ALow, std::uint32_t AHigh) { return AValue >= ALow && AValue <= AHigh; }

// Keysyms with a virtual key of their own (letters, digits and F-keys are ranges, below).
constexpr std::array<std::pair<std::uint32_t, std::uint32_t>, 55> kKeysymTable{{
    {0xff08, 8},     // BackSpace
    {0xff09, 9},     // Tab
    {0xfe20, 9},     // ISO_Left_Tab (Shift+Tab)
    {0xff0d, 13},    // Return
    {0xff8d, 13},    // KP_Enter
    {0xff13, 19},    // Pause
    {0xffe5, 20},    // Caps_Lock
    {0xff1b, 27},    // Escape
    {0x0020, 32},    // space
    {0xff55, 33},    // Prior
    {0xff56, 34},    // Next
    {0xff57, 35},    // End
    {0xff50, 36},    // Home
    {0xff51, 37},    // Left
    {0xff52, 38},    // Up
    {0xff53, 39},    // Right
    {0xff54, 40},    // Down
    {0xff61, 44},    // Print
    {0xff63, 45},    // Insert
    {0xffff, 46},    // Delete
    {0xffeb, 91},    // Super_L
    {0xffec, 92},    // Super_R
    {0xff67, 93},    // Menu
    {0xffe1, 160},   // Shift_L
    {0xffe2, 161},   // Shift_R
    {0xffe3, 162},   // Control_L
    {0xffe4, 163},   // Control_R
    {0xffe9, 164},   // Alt_L
    {0xffe7, 164},   // Meta_L
    {0xffea, 165},   // Alt_R
    {0xffe8, 165},   // Meta_R
    {0xfe03, 165},   // ISO_Level3_Shift (AltGr)
    {0xff7f, 144},   // Num_Lock
    {0xff14, 145},   // Scroll_Lock
    {0x1008ff26, 166},  // XF86Back
    {0x1008ff27, 167},  // XF86Forward
    {0x1008ff29, 168},  // XF86Refresh
    {0x1008ff28, 169},  // XF86Stop
    {0x1008ff1b, 170},  // XF86Search
    {0x1008ff30, 171},  // XF86Favorites
    {0x1008ff18, 172},  // XF86HomePage
    {0x1008ff12, 173},  // XF86AudioMute
    {0x1008ff11, 174},  // XF86AudioLowerVolume
    {0x1008ff13, 175},  // XF86AudioRaiseVolume
    {0x1008ff17, 176},  // XF86AudioNext
    {0x1008ff16, 177},  // XF86AudioPrev
    {0x1008ff15, 178},  // XF86AudioStop
    {0x1008ff14, 179},  // XF86AudioPlay
    {0x1008ff19, 180},  // XF86Mail
    {0x1008ff32, 181},  // XF86AudioMedia
    {0x1008ff40, 182},  // XF86Launch0
    {0x1008ff41, 183},  // XF86Launch1
    {0x1008ff5d, 182},  // XF86Explorer
    {0x1008ff1d, 183},  // XF86Calculator
    {0xff6b, 3},     // Break (Ctrl+Pause)
}};

}  // namespace

TKeyVerdict FilterKey(TKeyboardFilter AFilter, bool AAccessibility, const TKeyEvent& AEvent) {
  if (AFilter == TKeyboardFilter::Off) return TKeyVerdict::Pass;
  if (AFilter == TKeyboardFilter::AllKeys) return TKeyVerdict::Swallow;

  const std::uint32_t key = AEvent.VirtualKey;
  if (AEvent.ScanCode == kCtrlScanCode) return TKeyVerdict::Pass;
  const bool shift = key == kVkShift || key == kVkLShift || key == kVkRShift;
  if (shift && (AEvent.CtrlDown || AEvent.AltDown)) return TKeyVerdict::Pass;
  if (Between(key, kVkLControl, kVkRMenu)) return AAccessibility ? TKeyVerdict::Pass : TKeyVerdict::Swallow;
  if (AEvent.CtrlDown) {
    return AAccessibility && (key == 'J' || key == 'N') ? TKeyVerdict::Pass : TKeyVerdict::Swallow;
  }
  if (Between(key, kVkF1, kVkF24)) return TKeyVerdict::Swallow;
  if (key == kVkTab && (AEvent.WinDown || AEvent.AltDown)) return TKeyVerdict::Swallow;
  if (key == kVkEscape && AEvent.AltDown) return TKeyVerdict::Swallow;
  if (key == kVkLWin || key == kVkRWin) return TKeyVerdict::Swallow;
  if (Between(key, 166, 183) || Between(key, 233, 254)) return TKeyVerdict::Swallow;
  return TKeyVerdict::Pass;
}

std::uint32_t VirtualKeyOfKeysym(std::uint32_t AKeysym) {
  if (Between(AKeysym, 'a', 'z')) return AKeysym - 'a' + 'A';
  if (Between(AKeysym, 'A', 'Z') || Between(AKeysym, '0', '9')) return AKeysym;
  if (Between(AKeysym, 0xffbe, 0xffd5)) return kVkF1 + (AKeysym - 0xffbe);  // F1..F24
  if (Between(AKeysym, 0xffb0, 0xffb9)) return 96 + (AKeysym - 0xffb0);     // KP_0..KP_9
  const auto found = std::find_if(kKeysymTable.begin(), kKeysymTable.end(),
                                  [AKeysym](const auto& AEntry) { return AEntry.first == AKeysym; });
  return found == kKeysymTable.end() ? 0 : found->second;
}

std::uint32_t ScanCodeOfKey(std::uint32_t AKeysym, std::uint32_t AKeycode) {
  switch (AKeysym) {
    case 0xffe3:
    case 0xffe4:
      return kCtrlScanCode;
    case 0xffe9:
    case 0xffea:
    case 0xfe03:
      return 56;
    default:
      break;
  }
  // Up to here the X keycodes are the PC keyboard's scan codes plus 8.
  return Between(AKeycode, 9, 96) ? AKeycode - 8 : 0;
}

}  // namespace kestrum
