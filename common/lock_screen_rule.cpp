/*
 * Evaluates a session's lock facts to decide whether the lock cover shows.
 */
#include "common/lock_screen_rule.h"

namespace kestrum {

bool LockHeldBesidesStatus(const TLockFacts& AFacts) {
  // Session limit counts only with custom logon off.
  return (AFacts.Locked != lsLocked && AFacts.CustomAuthentificationEnabled && !AFacts.CustomUserLogginned) ||
         (!AFacts.CustomAuthentificationEnabled && AFacts.EnableSessionLimit && !AFacts.SLUserChecked);
}

bool LockScreenShown(const TLockFacts& AFacts) { return AFacts.Locked == lsLocked || LockHeldBesidesStatus(AFacts); }

}  // namespace kestrum
