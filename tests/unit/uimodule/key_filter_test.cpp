// The lock form's key rules as a table, and the keysym table that feeds them.
#include "uimodule/key_filter.h"

#include <gtest/gtest.h>

namespace kestrum {
namespace {

// Short names keep the table rows narrow.
constexpr auto P = TKeyVerdict::Pass;
constexpr auto S = TKeyVerdict::Swallow;

// Each event reads as virtual key, scan code, then the Ctrl, Alt and Windows-key flags, as the
// case names show.
struct TCase {
  const char* What;
  TKeyEvent Event;
  bool Accessibility;
  TKeyVerdict Expected;
};

// Ctrl passes only with scan code 29, and Shift passes alongside either modifier. Alt is swallowed
// unless accessibility is on. Ctrl with a letter is swallowed, though accessibility lets J and N
// through but not K. F1 to F24, Tab or Esc with Alt or Win, both Windows keys, the 166 to 183
// browser and launch keys and 233 to 254 are swallowed, while 255 passes.
TEST(KeyFilter, NormalFilteringFollowsItsRulesInOrder) {
  const TCase cases[] = {
      // The Ctrl key's own scan code passes before the rule that swallows Ctrl.
      {"left Ctrl by scan code", {162, 29, true, false, false}, false, P},
      {"right Ctrl by scan code", {163, 29, true, false, false}, false, P},
      {"Ctrl without its scan code", {162, 0, true, false, false}, false, S},
      {"Alt", {164, 56, false, true, false}, false, S},
      {"AltGr", {165, 56, false, true, false}, false, S},
      {"Alt with accessibility", {164, 56, false, true, false}, true, P},
      {"Shift with Ctrl", {160, 42, true, false, false}, false, P},
      {"Shift with Alt", {161, 54, false, true, false}, false, P},
      {"Shift alone", {160, 42, false, false, false}, false, P},
      {"Ctrl+C", {'C', 46, true, false, false}, false, S},
      {"Ctrl+J", {'J', 36, true, false, false}, false, S},
      {"Ctrl+J with accessibility", {'J', 36, true, false, false}, true, P},
      {"Ctrl+N with accessibility", {'N', 49, true, false, false}, true, P},
      {"Ctrl+K with accessibility", {'K', 37, true, false, false}, true, S},
      {"F1", {112, 59, false, false, false}, false, S},
      {"F24", {135, 0, false, false, false}, false, S},
      {"Alt+Tab", {9, 15, false, true, false}, false, S},
      {"Win+Tab", {9, 15, false, false, true}, false, S},
      {"Tab alone", {9, 15, false, false, false}, false, P},
      {"Alt+Esc", {27, 1, false, true, false}, false, S},
      {"Esc alone", {27, 1, false, false, false}, false, P},
      {"left Windows key", {91, 0, false, false, false}, false, S},
      {"right Windows key", {92, 0, false, false, false}, false, S},
      {"browser back", {166, 0, false, false, false}, false, S},
      {"launch 2", {183, 0, false, false, false}, false, S},
      {"OEM 233", {233, 0, false, false, false}, false, S},
      {"OEM 254", {254, 0, false, false, false}, false, S},
      {"key 255", {255, 0, false, false, false}, false, P},
      {"letter", {'A', 30, false, false, false}, false, P},
      {"digit", {'7', 8, false, false, false}, false, P},
      {"Enter", {13, 28, false, false, false}, false, P},
      {"Backspace", {8, 14, false, false, false}, false, P},
      {"arrow", {37, 0, false, false, false}, false, P},
      {"space", {32, 57, false, false, false}, false, P},
      {"unknown key", {0, 0, false, false, false}, false, P},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(FilterKey(TKeyboardFilter::Normal, c.Accessibility, c.Event), c.Expected) << c.What;
  }
}

TEST(KeyFilter, OffPassesAndAllKeysSwallowsEverything) {
  // The default event is included, so the modes hold even for an event with no key. AllKeys
  // swallows even with accessibility on.
  for (const TKeyEvent event : {TKeyEvent{'A', 30}, TKeyEvent{162, 29, true}, TKeyEvent{112, 59}, TKeyEvent{}}) {
    EXPECT_EQ(FilterKey(TKeyboardFilter::Off, false, event), P);
    EXPECT_EQ(FilterKey(TKeyboardFilter::AllKeys, true, event), S);
  }
}

TEST(KeyFilter, KeysymsMapToTheirVirtualKeys) {
  // Lower-case letters map to their upper-case virtual keys, F1 to F24 map to 112 to 135, and
  // ISO_Left_Tab maps to Tab like Tab itself. ISO_Level3_Shift maps to 165, the same as Alt_R.
  // Unmapped keysyms give 0, which Normal filtering passes, as the "unknown key" case shows.
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {
      {'a', 'A'},        {'Z', 'Z'},      {'5', '5'},      {0xffbe, 112},     {0xffd5, 135},  // F1, F24
      {0xff09, 9},       {0xfe20, 9},     {0xff1b, 27},    {0xffeb, 91},      {0xffec, 92},
      {0xffe3, 162},     {0xffe4, 163},   {0xffe9, 164},   {0xffea, 165},     {0xfe03, 165},
      {0xffe1, 160},     {0x1008ff26, 166}, {0x1008ff41, 183}, {0xff0d, 13},  {0x0020, 32},
      {0xffb0, 96},      {0x00e9, 0},     {0x12345678, 0},
  };
  for (const auto& [keysym, expected] : cases) EXPECT_EQ(VirtualKeyOfKeysym(keysym), expected) << std::hex << keysym;
}

TEST(KeyFilter, ScanCodesOfBothCtrlKeysLetThemPass) {
  // Both Ctrl keysyms give 29 whatever the keycode, which is what lets either Ctrl pass the rule
  // above. Left gives 0.
  EXPECT_EQ(ScanCodeOfKey(0xffe3, 37), 29u);
  EXPECT_EQ(ScanCodeOfKey(0xffe4, 105), 29u);
  EXPECT_EQ(ScanCodeOfKey(0xffea, 108), 56u);
  EXPECT_EQ(ScanCodeOfKey('a', 38), 30u);
  EXPECT_EQ(ScanCodeOfKey(0xff51, 113), 0u);
  // Through the whole chain: Control_R passes, Alt_R is swallowed while locked.
  EXPECT_EQ(FilterKey(TKeyboardFilter::Normal, false,
                      {VirtualKeyOfKeysym(0xffe4), ScanCodeOfKey(0xffe4, 105), true, false, false}),
            P);
  EXPECT_EQ(FilterKey(TKeyboardFilter::Normal, false,
                      {VirtualKeyOfKeysym(0xffea), ScanCodeOfKey(0xffea, 108), false, true, false}),
            S);
}

}  // namespace
}  // namespace kestrum
