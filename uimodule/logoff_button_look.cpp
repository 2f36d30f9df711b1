/*
 * Turns the settings' button element or the switch list into a look and decides whether the button
 * shows. It also reads colour texts, derives pressed and hover shades, and computes the button's
 * top-left corner. The functions keep no state, so the form calls them again on every placement.
 */
#include "uimodule/logoff_button_look.h"

#include <algorithm>
#include <charconv>
#include <cctype>
#include <cmath>

#include "common/chtl_button_settings.h"
#include "common/utils.h"

namespace kestrum {

namespace {

// These margins apply only to edge positions; centred positions ignore them.
constexpr int kEdgeX = 25;
constexpr int kEdgeY = 55;

// The first switch with the name wins and later duplicates are ignored. A missing switch gives an
// empty string, which means hidden for ShowLogoffButton and right or bottom for the positions.
std::string SwitchValue(const std::vector<locallink::TUISwitch>& ASwitches, std::string_view AName) {
  for (const auto& item : ASwitches) {
    if (item.Name == AName) return item.Value;
  }
  return {};
}

// The whole trimmed text must be a number. "120" gives 120, while "120px", "" and out-of-range
// values give 0. "-5" parses as -5, which the form then treats like 0.
int SwitchInteger(const std::vector<locallink::TUISwitch>& ASwitches, std::string_view AName) {
  const std::string text = Trim(SwitchValue(ASwitches, AName));
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() ? value : 0;
}

// Clamping before the cast stops values above 255 from wrapping around to dark shades.
std::uint8_t Channel(long AValue) { return static_cast<std::uint8_t>(std::clamp(AValue, 0L, 255L)); }

}  // namespace

bool LogoffButtonShown(const TChtlButtonSettings* ASettings, bool APluginPresent,
                       const std::vector<locallink::TUISwitch>& ASwitches) {
  if (ASettings != nullptr) {
    // The comparisons are exact and case-sensitive, so "All" hides the button. Once settings
    // exist, the switches are not consulted at all.
    return ASettings->Enabled() == "all" || (ASettings->Enabled() == "ldap" && APluginPresent);
  }
  // Only the exact text "1" shows the button; "true" or " 1" do not.
  return SwitchValue(ASwitches, "ShowLogoffButton") == "1";
}

TLogoffButtonLook LookFromSettings(const TChtlButtonSettings& ASettings) {
  return TLogoffButtonLook{ASettings.Width(),
                           ASettings.Height(),
                           ASettings.FontSize(),
                           ASettings.FontBold(),
                           ASettings.HorizontalPosition(),
                           ASettings.VerticalPosition(),
                           ASettings.Color(),
                           ASettings.TextColor()};
}

TLogoffButtonLook LookFromSwitches(const std::vector<locallink::TUISwitch>& ASwitches) {
  TLogoffButtonLook look;
  look.Width = SwitchInteger(ASwitches, "lb_width");
  look.Height = SwitchInteger(ASwitches, "lb_height");
  look.FontSize = SwitchInteger(ASwitches, "lb_font_size");
  look.Bold = SwitchInteger(ASwitches, "lb_bold_font") != 0;
  look.HorizontalPosition = SwitchValue(ASwitches, "lb_horizontal_position");
  look.VerticalPosition = SwitchValue(ASwitches, "lb_vertical_position");
  return look;
}

// Trace: "#ff8000" leaves the digits "ff8000", which give 0xFF8000, so Red is 255, Green 128 and
// Blue 0. Exactly six hexadecimal digits are required, so "#fff" and "ff80001" are Invalid.
TColorText ReadColorText(std::string_view AText) {
  const std::string text = Trim(AText);
  if (text.empty()) return {};
  std::string_view digits = text;
  // Only one leading '#' is removed, so "##ff8000" is Invalid.
  if (digits.front() == '#') digits.remove_prefix(1);
  unsigned value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
  if (digits.size() != 6 || error != std::errc() || end != digits.data() + digits.size() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
    return {TColorText::TKind::Invalid, {}};
  }
  // Each shift followed by the 8-bit cast picks one byte of the 24-bit value.
  return {TColorText::TKind::Valid,
          {static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 8),
           static_cast<std::uint8_t>(value)}};
}

TRgb PressedColor(TRgb AColor) {
  // The channel is promoted to int, so multiplying by 19 cannot overflow. Integer division
  // truncates: 200 gives 190 and 255 gives 242.
  return {Channel(AColor.Red * 19 / 20), Channel(AColor.Green * 19 / 20), Channel(AColor.Blue * 19 / 20)};
}

TRgb HoveredColor(TRgb AColor) {
  // 200 gives 220, 240 gives 264 clamped to 255, and 5 gives 5.5 rounded to 6. Black stays black,
  // so a black face shows no hover change.
  const auto lighter = [](std::uint8_t AChannel) { return Channel(std::lround(AChannel * 1.1)); };
  return {lighter(AColor.Red), lighter(AColor.Green), lighter(AColor.Blue)};
}

// Centring uses integer division. On a monitor at left 1920 with width 1280, a 137-wide button
// gets X = 1920 + 1143 / 2 = 2491.
TPoint LogoffButtonPlace(std::string_view AHorizontal, std::string_view AVertical, const TRect& AMonitor, int AWidth,
                         int AHeight) {
  TPoint place;
  if (AHorizontal == "center") {
    place.X = AMonitor.Left + (AMonitor.Width - AWidth) / 2;
  } else if (AHorizontal == "left") {
    place.X = AMonitor.Left + kEdgeX;
  } else {
    place.X = AMonitor.Left + AMonitor.Width - AWidth - kEdgeX;
  }
  if (AVertical == "center") {
    place.Y = AMonitor.Top + (AMonitor.Height - AHeight) / 2;
  } else if (AVertical == "top") {
    place.Y = AMonitor.Top + kEdgeY;
  } else {
    place.Y = AMonitor.Top + AMonitor.Height - AHeight - kEdgeY;
  }
  return place;
}

}  // namespace kestrum
