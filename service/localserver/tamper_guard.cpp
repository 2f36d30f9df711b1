#include "service/localserver/tamper_guard.h"

#include <utility>

namespace kestrum {

TTamperGuard::TTamperGuard(TLimits ALimits, TClock AClock) : FLimits(ALimits), FClock(std::move(AClock)) {}

bool TTamperGuard::LockLost(std::uint32_t ASessionId) {
  const auto now = FClock ? FClock() : std::chrono::steady_clock::now();
  std::lock_guard lock(FLock);
  auto& losses = FLosses[ASessionId];
  while (!losses.empty() && now - losses.front() > FLimits.Window) losses.pop_front();
  losses.push_back(now);
  if (static_cast<int>(losses.size()) <= FLimits.Allowed) return false;
  losses.clear();
  return true;
}

void TTamperGuard::Forget(std::uint32_t ASessionId) {
  std::lock_guard lock(FLock);
  FLosses.erase(ASessionId);
}

}  // namespace kestrum
