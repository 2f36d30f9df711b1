#pragma once
// Whether the logoff button shows, and its size, colours and place: from the
// settings' "chtl" element when the service sent one, else from the product
// key's values that the service hands over as switches.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/local_link.h"

namespace kestrum {

class TChtlButtonSettings;

struct TLogoffButtonLook {
  int Width = 0;     // 0 or less: the design value
  int Height = 0;
  int FontSize = 0;
  bool Bold = false;
  std::string HorizontalPosition;  // "center", "left", anything else: right
  std::string VerticalPosition;    // "center", "top", anything else: bottom
  std::string Color;               // "RRGGBB" or "#RRGGBB"; blank: the system's button face
  std::string TextColor;           // the same; blank: the system's window text

  bool operator==(const TLogoffButtonLook&) const = default;
};

// With settings: "all" shows it, "ldap" when the authorization plug-in is
// there. Without: the switch "ShowLogoffButton" = "1".
bool LogoffButtonShown(const TChtlButtonSettings* ASettings, bool APluginPresent,
                       const std::vector<locallink::TUISwitch>& ASwitches);
TLogoffButtonLook LookFromSettings(const TChtlButtonSettings& ASettings);
// "lb_width", "lb_height", "lb_font_size" (missing or unreadable: 0), "lb_bold_font"
// (non-zero: bold), "lb_horizontal_position", "lb_vertical_position"; no colours.
TLogoffButtonLook LookFromSwitches(const std::vector<locallink::TUISwitch>& ASwitches);

struct TRgb {
  std::uint8_t Red = 0;
  std::uint8_t Green = 0;
  std::uint8_t Blue = 0;

  bool operator==(const TRgb&) const = default;
};
struct TColorText {
  enum class TKind { Blank, Valid, Invalid };
  TKind Kind = TKind::Blank;
  TRgb Value;
};
// "RRGGBB" or "#RRGGBB" in hexadecimal; blank gives Blank, anything else Invalid
// (the colour then stays as it was).
TColorText ReadColorText(std::string_view AText);
// The face while pressed (each channel × 19/20) and while the mouse hovers
// (× 1.1, rounded, at most 255).
TRgb PressedColor(TRgb AColor);
TRgb HoveredColor(TRgb AColor);

struct TPoint {
  int X = 0;
  int Y = 0;

  bool operator==(const TPoint&) const = default;
};
struct TRect {
  int Left = 0;
  int Top = 0;
  int Width = 0;
  int Height = 0;
};
// The top-left corner on the primary monitor: 25 pixels from the left or right
// edge, 55 from the top or bottom, or centred.
TPoint LogoffButtonPlace(std::string_view AHorizontal, std::string_view AVertical, const TRect& AMonitor, int AWidth,
                         int AHeight);

}  // namespace kestrum
