#pragma once
// Whether a session that should be locked has gone too long without a lock
// screen that holds it: none runs, none can be started, or the one that runs
// answers that its cover or grabs do not hold. A broken installation or an
// attack that cannot be repaired then ends in the tamper action, once for each
// such stretch.
#include <chrono>
#include <cstdint>
#include <map>
#include <set>

namespace kestrum {

class TLockHolderWatch {
 public:
  using TTime = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::milliseconds kDefaultBound{10000};

  explicit TLockHolderWatch(std::chrono::milliseconds ABound = kDefaultBound) : FBound(ABound) {}

  // One look at the session. ANeedsHolder: it should be locked and its display
  // is there (a session waiting for its display needs none yet). True once the
  // stretch without a holder has lasted the bound: the caller acts; the next
  // true comes only after a holder was seen (or not needed) in between.
  bool Look(std::uint32_t ASession, bool ANeedsHolder, bool AHeld, TTime ANow);
  // How long the session has been without a holder; zero when it is not.
  std::chrono::milliseconds Unheld(std::uint32_t ASession, TTime ANow) const;
  // Sessions gone from the caller's sight are forgotten.
  void KeepOnly(const std::set<std::uint32_t>& ASessions);
  std::chrono::milliseconds Bound() const { return FBound; }

 private:
  struct TStretch {
    TTime Since;
    bool Acted = false;
  };
  const std::chrono::milliseconds FBound;
  std::map<std::uint32_t, TStretch> FStretches;
};

}  // namespace kestrum
