#pragma once
// What one pass of the inactivity watch does, from the settings' texts, the
// display's idle time and the time since the session's logon: whether the
// countdown shows (and what it shows) and whether the idle action is due.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/station_action.h"

namespace kestrum {

struct TInactivityInputs {
  std::string InactivityTime;  // whole minutes; empty (or no positive number): the watch is off
  std::string WarningTime;     // whole minutes of idleness before the countdown shows; empty: none
  std::optional<std::uint64_t> IdleMs;       // nullopt: the display cannot tell
  std::optional<std::uint64_t> SinceLogonMs;  // nullopt: the logon time is unknown
  // Custom logon is off, or somebody logged in through the login form: the
  // watch may show the countdown and act.
  bool MayAct = true;
};

struct TInactivityPass {
  enum class TCountdown { Keep, Show, Close };
  TCountdown Countdown = TCountdown::Keep;
  // Shown on the countdown (Show only): the seconds left.
  long long RemainingSeconds = 0;
  bool Act = false;
  // The idle time the pass counted (after the logon cap).
  std::uint64_t IdleMs = 0;
  bool Off = false;           // no inactivity time
  bool NoIdleSource = false;  // the display cannot tell its idle time
};

TInactivityPass InactivityPass(const TInactivityInputs& AInputs);

}  // namespace kestrum
