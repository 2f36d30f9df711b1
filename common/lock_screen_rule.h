#pragma once
// When a session's screen shows the lock cover: the one rule that StationDesk
// draws its screen by and that the service judges the cover's requests by
// (shut down from the unlock forms, the instructor's class exchange).
#include "common/locked_status.h"

namespace kestrum {

struct TLockFacts {
  TLockedStatus Locked = lsUnlocked;
  bool CustomAuthentificationEnabled = false;
  bool CustomUserLogginned = true;
  bool EnableSessionLimit = false;
  bool SLUserChecked = true;
};

// Something besides the lock status holds the cover: custom logon waits for a
// user, or the session-limit check of the session's user has not passed.
bool LockHeldBesidesStatus(const TLockFacts& AFacts);
// The cover is up: locked, or held by one of the above.
bool LockScreenShown(const TLockFacts& AFacts);

}  // namespace kestrum
