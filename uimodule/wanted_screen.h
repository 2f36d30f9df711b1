#pragma once
// What the screen must be, computed in one place from everything that can hold
// the lock. Every change of an input computes it afresh and applies the whole
// result, so no setter can leave a half-applied mix behind (a dead mouse under a
// dialog, a keyboard freed by a login while half-locked).
#include <string>

#include "common/locked_status.h"

namespace kestrum {

enum class TKeyboardFilter { Off, Normal, AllKeys };

// The dialog the lock form brings up for a click or the space bar.
enum class TLockDialog { None, EmergencyMessage, Login, Unlock, SessionLimit };

struct TScreenInputs {
  TLockedStatus Locked = lsUnlocked;
  bool CustomAuthentificationEnabled = false;
  bool CustomUserLogginned = true;
  bool EnableSessionLimit = false;
  bool SLUserChecked = true;
  bool MessagesQueued = false;
};

struct TWantedScreen {
  bool NeedToContinueLock = false;  // something besides the lock status holds the cover
  bool LockFormShown = false;
  bool TaskbarShown = true;
  TKeyboardFilter Keyboard = TKeyboardFilter::Off;
  bool MouseFilter = false;  // every pointer event swallowed (half-locked, nothing to click)
  bool InputHeld = false;    // keyboard and pointer kept from every other program
  bool MessageFormShown = false;
  // The login dialog may stay on the cover: nobody has logged in through it and no
  // message takes the cover's place. When this goes false the dialog is hidden.
  bool LoginFormAllowed = false;

  bool operator==(const TWantedScreen&) const = default;
};

bool NeedToContinueLock(const TScreenInputs& AInputs);
TWantedScreen ComputeWantedScreen(const TScreenInputs& AInputs);
// The dialog that fits the state when the user asks for one.
TLockDialog ChooseLockDialog(const TScreenInputs& AInputs);
// The cover has just come up: whether that dialog comes with it, without a click.
// Messages and the session-limit check always do; the login dialog when the
// authorization plug-in asks for it (AShowLoginFormImmediate).
bool ShowDialogAtOnce(TLockDialog ADialog, bool AShowLoginFormImmediate);
// "form=shown taskbar=hidden keyboard=normal mouse=free input=held message=none login=allowed", for the log.
std::string DescribeWantedScreen(const TWantedScreen& AScreen);

}  // namespace kestrum
