/*
 * Tracks, per session, how long a needed lock screen has been missing. Look starts, ends and
 * reports each stretch, Unheld reads its length, and KeepOnly drops sessions the caller no longer
 * sees.
 */
#include "service/localserver/lock_holder_watch.h"

namespace kestrum {

bool TLockHolderWatch::Look(std::uint32_t ASession, bool ANeedsHolder, bool AHeld, TTime ANow) {
  if (!ANeedsHolder || AHeld) {
    FStretches.erase(ASession);
    return false;
  }
  const auto [stretch, fresh] = FStretches.try_emplace(ASession, TStretch{ANow});
  // The first unheld look only records the start. With a bound of 10 s, looks at 0, 9, 10 and 11 s
  // give false, false, true and false.
  if (fresh || stretch->second.Acted || ANow - stretch->second.Since < FBound) return false;
  stretch->second.Acted = true;
  return true;
}

std::chrono::milliseconds TLockHolderWatch::Unheld(std::uint32_t ASession, TTime ANow) const {
  const auto found = FStretches.find(ASession);
  if (found == FStretches.end()) return std::chrono::milliseconds(0);
  return std::chrono::duration_cast<std::chrono::milliseconds>(ANow - found->second.Since);
}

void TLockHolderWatch::KeepOnly(const std::set<std::uint32_t>& ASessions) {
  std::erase_if(FStretches, [&](const auto& AItem) { return ASessions.count(AItem.first) == 0; });
}

}  // namespace kestrum
