// The logoff button's visibility, look, colours and place.
#include "uimodule/logoff_button_look.h"

#include <gtest/gtest.h>

#include "common/chtl_button_settings.h"

namespace kestrum {
namespace {

// When settings are given, they decide. "all" shows the button whatever the switch says, "ldap"
// shows it only with the plug-in flag, and "none" hides it even with the switch on. When the
// pointer is null, only the ShowLogoffButton switch decides and the plug-in flag plays no part.
// With no switch at all, the button is hidden.
TEST(LogoffButtonLookTest, ShownAsTheSettingsOrTheSwitchesSay) {
  TChtlButtonSettings all;
  all.SetEnabled("all");
  TChtlButtonSettings ldap;
  ldap.SetEnabled("ldap");
  TChtlButtonSettings none;
  none.SetEnabled("none");
  const std::vector<locallink::TUISwitch> on{{"ShowLogoffButton", "1"}};
  const std::vector<locallink::TUISwitch> off{{"ShowLogoffButton", "0"}};
  struct TCase {
    const char* Name;
    // A pointer, so that nullptr can stand for no settings at all.
    const TChtlButtonSettings* Settings;
    bool Plugin;
    std::vector<locallink::TUISwitch> Switches;
    bool Shown;
  } cases[] = {
      {"all", &all, false, off, true},
      {"ldap with the plug-in", &ldap, true, off, true},
      {"ldap without the plug-in", &ldap, false, on, false},
      {"settings say no, the switch is ignored", &none, true, on, false},
      {"no settings, switch on", nullptr, false, on, true},
      {"no settings, switch off", nullptr, true, off, false},
      {"no settings, no switch", nullptr, true, {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(LogoffButtonShown(c.Settings, c.Plugin, c.Switches), c.Shown) << c.Name;
}

// Each lb_ switch fills one field of the look. The unreadable "tall" becomes a height of 0, and
// the bold value "3" reads as true. The last two fields are set by none of these switches and stay
// empty.
TEST(LogoffButtonLookTest, SwitchesGiveTheLookAndUnreadableNumbersCountAsZero) {
  const TLogoffButtonLook look = LookFromSwitches({{"lb_width", "200"},
                                                   {"lb_height", "tall"},
                                                   {"lb_font_size", "12"},
                                                   {"lb_bold_font", "3"},
                                                   {"lb_horizontal_position", "left"},
                                                   {"lb_vertical_position", "top"}});
  EXPECT_EQ(look, (TLogoffButtonLook{200, 0, 12, true, "left", "top", "", ""}));
  // An empty switch list gives the same look as a default-constructed one.
  EXPECT_EQ(LookFromSwitches({}), TLogoffButtonLook{});
}

// Valid means exactly six hex digits in either case, with at most one leading '#' and surrounding
// spaces ignored. Empty or all-space text is Blank. The short three-digit form, non-hex digits, a
// doubled '#', a sign and seven digits are all Invalid.
TEST(LogoffButtonLookTest, ReadsColourTexts) {
  using TKind = TColorText::TKind;
  struct TCase {
    const char* Text;
    TKind Kind;
    TRgb Value;
  } cases[] = {
      {"#00FF00", TKind::Valid, {0, 255, 0}},  {"00ff00", TKind::Valid, {0, 255, 0}},
      {" 1A2b3C ", TKind::Valid, {0x1a, 0x2b, 0x3c}}, {"", TKind::Blank, {}},
      {"  ", TKind::Blank, {}},                {"0F0", TKind::Invalid, {}},
      {"#0F0", TKind::Invalid, {}},            {"GG0000", TKind::Invalid, {}},
      {"##00FF00", TKind::Invalid, {}},        {"+0FF00", TKind::Invalid, {}},
      {"00FF000", TKind::Invalid, {}},
  };
  for (const auto& c : cases) {
    const TColorText color = ReadColorText(c.Text);
    EXPECT_EQ(color.Kind, c.Kind) << c.Text;
    // Value is compared only for valid colours, so the Blank and Invalid rows say nothing about
    // what Value holds.
    if (c.Kind == TKind::Valid) {
      EXPECT_EQ(color.Value, c.Value) << c.Text;
    }
  }
}

// Pressed takes each channel down by a twentieth: 200 becomes 190, 100 becomes 95, and 19 gives
// 18.05, which ends as 18. Hovered adds a tenth: 200 becomes 220 and 100 becomes 110. 240 would be
// 264, so it stops at 255, and 5 gives 5.5, which ends as 6.
TEST(LogoffButtonLookTest, PressedIsDarkerAndHoveredLighterUpTo255) {
  EXPECT_EQ(PressedColor({200, 100, 19}), (TRgb{190, 95, 18}));
  EXPECT_EQ(HoveredColor({200, 100, 240}), (TRgb{220, 110, 255}));
  EXPECT_EQ(HoveredColor({5, 0, 255}), (TRgb{6, 0, 255}));
}

// The button is 137 by 22. It sits 25 pixels in from the side and 55 from the top or bottom. Empty
// or unknown words fall back to right and bottom. Centre uses integer halves of the room left
// over.
TEST(LogoffButtonLookTest, PlacedOnThePrimaryMonitor) {
  const TRect monitor{0, 0, 1920, 1080};
  struct TCase {
    const char* Horizontal;
    const char* Vertical;
    TPoint Place;
  } cases[] = {
      {"left", "top", {25, 55}},
      {"right", "bottom", {1920 - 137 - 25, 1080 - 22 - 55}},
      {"", "", {1920 - 137 - 25, 1080 - 22 - 55}},
      {"center", "center", {(1920 - 137) / 2, (1080 - 22) / 2}},
      {"nonsense", "top", {1920 - 137 - 25, 55}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LogoffButtonPlace(c.Horizontal, c.Vertical, monitor, 137, 22), c.Place) << c.Horizontal << c.Vertical;
  }
  // Places are offsets from the monitor's own origin, so left and top on a monitor at 1920,100
  // give 1945,155.
  EXPECT_EQ(LogoffButtonPlace("left", "top", {1920, 100, 1280, 1024}, 137, 22), (TPoint{1945, 155}));
}

}  // namespace
}  // namespace kestrum
