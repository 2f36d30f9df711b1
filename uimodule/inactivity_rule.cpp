#include "uimodule/inactivity_rule.h"

#include <algorithm>

namespace kestrum {

TInactivityPass InactivityPass(const TInactivityInputs& AInputs) {
  TInactivityPass pass;
  const auto inactivity = ReadMinutes(AInputs.InactivityTime);
  if (!inactivity) {
    // An inactivity time of 0 would log every user off at once: off, like an empty one.
    pass.Off = true;
    pass.Countdown = TInactivityPass::TCountdown::Close;
    return pass;
  }
  if (!AInputs.IdleMs) {
    pass.NoIdleSource = true;
    return pass;
  }
  // A session that logged on a moment ago has not been idle longer, whatever
  // the display counted before.
  pass.IdleMs = AInputs.SinceLogonMs ? std::min(*AInputs.IdleMs, *AInputs.SinceLogonMs) : *AInputs.IdleMs;
  const long long idleSeconds = static_cast<long long>(pass.IdleMs / 1000);
  if (const auto warning = ReadMinutes(AInputs.WarningTime)) {
    if (idleSeconds < *warning * 60) {
      pass.Countdown = TInactivityPass::TCountdown::Close;
    } else if (AInputs.MayAct) {
      pass.Countdown = TInactivityPass::TCountdown::Show;
      pass.RemainingSeconds = *inactivity * 60 - idleSeconds;
    }
  }
  if (pass.IdleMs >= static_cast<std::uint64_t>(*inactivity) * 60000 && AInputs.MayAct) {
    pass.Act = true;
    pass.Countdown = TInactivityPass::TCountdown::Close;
  }
  return pass;
}

}  // namespace kestrum
