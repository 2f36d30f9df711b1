// The one function that decides the screen, as a table over its inputs.
#include "uimodule/wanted_screen.h"

#include <gtest/gtest.h>

#include <tuple>
#include <utility>

namespace kestrum {
namespace {

using K = TKeyboardFilter;

// One table row: a label for failure messages, the inputs, and the six expected parts of
// TWantedScreen in the order the loop checks them. In the brace-initialised In, any field left out
// takes its default member initializer, or false when it has none, so {lsUnlocked} means every
// flag is off.
struct TCase {
  const char* What;
  TScreenInputs In;  // Locked, CustomAuth, CustomUserLogginned, EnableSL, SLUserChecked, Messages
  bool Form;
  bool Taskbar;
  K Keyboard;
  bool Mouse;
  bool Held;
  bool Message;
};

// Across every row the lock form and the taskbar are opposites. When the form is shown, the
// keyboard is Normal, the mouse is free and input is held. When it is hidden, unlocked gives
// keyboard Off with nothing held, and half-locked gives AllKeys with the mouse swallowed and input
// held. A new row that breaks this pattern is describing a new rule.
TEST(WantedScreen, EveryInputCombinationThatMatters) {
  const TCase cases[] = {
      {"unlocked", {lsUnlocked}, false, true, K::Off, false, false, false},
      {"half-locked", {lsHalflocked}, false, true, K::AllKeys, true, true, false},
      {"locked", {lsLocked}, true, false, K::Normal, false, true, false},
      {"message while unlocked", {lsUnlocked, false, true, false, true, true}, true, false, K::Normal, false, true,
       true},
      {"message while locked", {lsLocked, false, true, false, true, true}, true, false, K::Normal, false, true, true},
      // A dialog on the cover needs the mouse, even when the status is half-locked.
      {"message while half-locked", {lsHalflocked, false, true, false, true, true}, true, false, K::Normal, false,
       true, true},
      {"nobody logged in, unlocked", {lsUnlocked, true, false}, true, false, K::Normal, false, true, false},
      {"nobody logged in, half-locked", {lsHalflocked, true, false}, true, false, K::Normal, false, true, false},
      {"logged in, unlocked", {lsUnlocked, true, true}, false, true, K::Off, false, false, false},
      // A login never frees the keyboard while the status holds it.
      {"logged in, half-locked", {lsHalflocked, true, true}, false, true, K::AllKeys, true, true, false},
      {"logged in, locked", {lsLocked, true, true}, true, false, K::Normal, false, true, false},
      {"session limit unchecked", {lsUnlocked, false, true, true, false}, true, false, K::Normal, false, true, false},
      {"session limit checked", {lsUnlocked, false, true, true, true}, false, true, K::Off, false, false, false},
      {"session limit unchecked, half-locked", {lsHalflocked, false, true, true, false}, true, false, K::Normal, false,
       true, false},
      // With custom authentication the session limit is not this module's.
      {"session limit under custom auth", {lsUnlocked, true, true, true, false}, false, true, K::Off, false, false,
       false},
  };
  // Each part is compared on its own and tagged with the row's label, so a failure names both the
  // case and the part that differs.
  for (const TCase& c : cases) {
    const TWantedScreen screen = ComputeWantedScreen(c.In);
    EXPECT_EQ(screen.LockFormShown, c.Form) << c.What;
    EXPECT_EQ(screen.TaskbarShown, c.Taskbar) << c.What;
    EXPECT_EQ(screen.Keyboard, c.Keyboard) << c.What;
    EXPECT_EQ(screen.MouseFilter, c.Mouse) << c.What;
    EXPECT_EQ(screen.InputHeld, c.Held) << c.What;
    EXPECT_EQ(screen.MessageFormShown, c.Message) << c.What;
  }
}

// Every row is locked, so only the order of choices decides. A queued message wins even over a
// missing login. Next comes Login when custom authentication is on and nobody is logged in. With
// custom authentication and a login, the answer is Unlock even with the session limit on and
// unchecked. Without custom authentication it is SessionLimit only when the limit is on and
// unchecked, and Unlock otherwise.
TEST(WantedScreen, DialogChoiceFollowsItsOrder) {
  const std::pair<TScreenInputs, TLockDialog> cases[] = {
      {{lsLocked, true, false, true, false, true}, TLockDialog::EmergencyMessage},
      {{lsLocked, true, false, true, false, false}, TLockDialog::Login},
      {{lsLocked, true, true, true, false, false}, TLockDialog::Unlock},
      {{lsLocked, false, true, false, false, false}, TLockDialog::Unlock},
      {{lsLocked, false, true, true, true, false}, TLockDialog::Unlock},
      {{lsLocked, false, true, true, false, false}, TLockDialog::SessionLimit},
  };
  // The failure output shows only the two dialog values, so a failing row is found by its inputs.
  for (const auto& [inputs, expected] : cases) EXPECT_EQ(ChooseLockDialog(inputs), expected);
}

// The login dialog stays only while it is the dialog a click would bring up.
TEST(WantedScreen, LoginDialogGoesWhenSomebodyLoggedInOrAMessageComes) {
  // Custom authentication on, nobody logged in and no message: the login form is allowed whatever
  // the lock status.
  const std::pair<const char*, TScreenInputs> allowed[] = {
      {"nobody logged in, unlocked", {lsUnlocked, true, false}},
      {"nobody logged in, half-locked", {lsHalflocked, true, false}},
      {"nobody logged in, locked", {lsLocked, true, false}},
  };
  // The label goes into the failure message, so a failure names its row.
  for (const auto& [what, inputs] : allowed) EXPECT_TRUE(ComputeWantedScreen(inputs).LoginFormAllowed) << what;
  // The refused rows cover three cases: somebody is already logged in, a queued message sits over
  // the login, or custom authentication is off.
  const std::pair<const char*, TScreenInputs> refused[] = {
      {"logged in, unlocked (no cover)", {lsUnlocked, true, true}},
      {"logged in, locked by the server", {lsLocked, true, true}},
      {"a message over the login", {lsUnlocked, true, false, false, true, true}},
      {"no custom authentication", {lsLocked, false, true}},
  };
  for (const auto& [what, inputs] : refused) EXPECT_FALSE(ComputeWantedScreen(inputs).LoginFormAllowed) << what;
}

// Each tuple is the dialog, the immediate flag, and whether it shows at once. Emergency message
// and session limit come with the cover even when immediate is false. Login shows only when
// immediate is true. Unlock and None never show at once, even when immediate is true.
TEST(WantedScreen, DialogsThatComeWithTheCover) {
  const std::tuple<TLockDialog, bool, bool> cases[] = {
      {TLockDialog::EmergencyMessage, false, true}, {TLockDialog::SessionLimit, false, true},
      {TLockDialog::Login, false, false},           {TLockDialog::Login, true, true},
      {TLockDialog::Unlock, true, false},           {TLockDialog::None, true, false},
  };
  // The dialog is cast to int for the failure message.
  for (const auto& [dialog, immediate, expected] : cases) {
    EXPECT_EQ(ShowDialogAtOnce(dialog, immediate), expected) << static_cast<int>(dialog) << " " << immediate;
  }
}

// The description is space-separated key=value pairs in a fixed order: form, taskbar, keyboard,
// mouse, input, message, login. A change to that order or to the words breaks these exact strings.
TEST(WantedScreen, DescriptionNamesEachPart) {
  EXPECT_EQ(DescribeWantedScreen(ComputeWantedScreen({lsHalflocked})),
            "form=hidden taskbar=shown keyboard=all mouse=swallowed input=held message=none login=none");
  // Locked with custom authentication and nobody logged in gives the cover with a free mouse, and
  // login=allowed.
  EXPECT_EQ(DescribeWantedScreen(ComputeWantedScreen({lsLocked, true, false})),
            "form=shown taskbar=hidden keyboard=normal mouse=free input=held message=none login=allowed");
}

}  // namespace
}  // namespace kestrum
