// When a session's screen shows the lock cover, as both StationDesk and the
// service judge it.
#include "common/lock_screen_rule.h"

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(LockScreenRule, CoverTable) {
  struct Case {
    const char* name;
    TLockFacts facts;
    bool heldBesides;
    bool shown;
  };
  const Case cases[] = {
      {"unlocked, nothing pending", {lsUnlocked, false, true, false, true}, false, false},
      {"locked", {lsLocked, false, true, false, true}, false, true},
      {"half-locked shows no cover", {lsHalflocked, false, true, false, true}, false, false},
      {"custom logon waits", {lsUnlocked, true, false, false, true}, true, true},
      {"custom logon waits on a locked screen", {lsLocked, true, false, false, true}, false, true},
      {"custom user signed on", {lsUnlocked, true, true, false, true}, false, false},
      {"session-limit check pending", {lsUnlocked, false, true, true, false}, true, true},
      {"session-limit check passed", {lsUnlocked, false, true, true, true}, false, false},
      {"session limit off", {lsUnlocked, false, true, false, false}, false, false},
      // With custom logon the login, not the session-limit check, holds the cover.
      {"session-limit check under custom logon", {lsUnlocked, true, true, true, false}, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LockHeldBesidesStatus(c.facts), c.heldBesides) << c.name;
    EXPECT_EQ(LockScreenShown(c.facts), c.shown) << c.name;
  }
}

}  // namespace
}  // namespace kestrum
