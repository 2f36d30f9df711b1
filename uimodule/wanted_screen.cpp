/*
 * Turns the station's lock inputs into the screen it should show: whether the cover is shown, the
 * taskbar, the keyboard and mouse filters, the input hold, the message form and whether login is
 * allowed. ChooseLockDialog picks which dialog the cover carries, ShowDialogAtOnce says whether it
 * opens without a key press, and DescribeWantedScreen renders the result for the log.
 */
#include "uimodule/wanted_screen.h"

#include <fmt/format.h>

#include "common/lock_screen_rule.h"

namespace kestrum {

bool NeedToContinueLock(const TScreenInputs& AInputs) {
  // The service judges the cover's requests by the same rule; only the messages
  // are StationDesk's own.
  return AInputs.MessagesQueued ||
         LockHeldBesidesStatus(TLockFacts{AInputs.Locked, AInputs.CustomAuthentificationEnabled,
                                          AInputs.CustomUserLogginned, AInputs.EnableSessionLimit,
                                          AInputs.SLUserChecked});
}

TWantedScreen ComputeWantedScreen(const TScreenInputs& AInputs) {
  TWantedScreen screen;
  screen.NeedToContinueLock = NeedToContinueLock(AInputs);
  // The cover stays up while messages are queued, even when the station is not locked.
  screen.LockFormShown = AInputs.Locked == lsLocked || screen.NeedToContinueLock;
  screen.TaskbarShown = !screen.LockFormShown;
  if (screen.LockFormShown) {
    // The dialogs on the cover need letters, Enter and the mouse.
    screen.Keyboard = TKeyboardFilter::Normal;
  } else if (AInputs.Locked == lsHalflocked) {
    // A half-locked station with no cover swallows every key and the mouse.
    screen.Keyboard = TKeyboardFilter::AllKeys;
    screen.MouseFilter = true;
  }
  // Input is held either under the cover or while half-locked.
  screen.InputHeld = screen.LockFormShown || AInputs.Locked == lsHalflocked;
  screen.MessageFormShown = screen.LockFormShown && AInputs.MessagesQueued;
  // Queued messages take precedence over Login, so login is allowed only when no message is
  // waiting.
  screen.LoginFormAllowed = screen.LockFormShown && ChooseLockDialog(AInputs) == TLockDialog::Login;
  return screen;
}

TLockDialog ChooseLockDialog(const TScreenInputs& AInputs) {
  // Priority: messages, then login, then unlock, then session limit.
  if (AInputs.MessagesQueued) return TLockDialog::EmergencyMessage;
  if (AInputs.CustomAuthentificationEnabled && !AInputs.CustomUserLogginned) return TLockDialog::Login;
  // For example, with custom authentication on and the user logged in, the unlock dialog appears
  // even if a session limit is set.
  if (AInputs.CustomAuthentificationEnabled || !AInputs.EnableSessionLimit || AInputs.SLUserChecked) {
    return TLockDialog::Unlock;
  }
  return TLockDialog::SessionLimit;
}

bool ShowDialogAtOnce(TLockDialog ADialog, bool AShowLoginFormImmediate) {
  switch (ADialog) {
    case TLockDialog::EmergencyMessage:
    case TLockDialog::SessionLimit:
      return true;
    case TLockDialog::Login:
      return AShowLoginFormImmediate;
    case TLockDialog::None:
    // Unlock and None never open at once; Login opens at once only when its flag is set.
    case TLockDialog::Unlock:
      break;
  }
  return false;
}

std::string DescribeWantedScreen(const TWantedScreen& AScreen) {
  // Every value other than Off and Normal prints as "all".
  const char* keyboard = AScreen.Keyboard == TKeyboardFilter::Off      ? "free"
                         : AScreen.Keyboard == TKeyboardFilter::Normal ? "normal"
                                                                       : "all";
  return fmt::format("form={} taskbar={} keyboard={} mouse={} input={} message={} login={}",
                     AScreen.LockFormShown ? "shown" : "hidden", AScreen.TaskbarShown ? "shown" : "hidden", keyboard,
                     AScreen.MouseFilter ? "swallowed" : "free", AScreen.InputHeld ? "held" : "free",
                     AScreen.MessageFormShown ? "shown" : "none", AScreen.LoginFormAllowed ? "allowed" : "none");
}

}  // namespace kestrum
