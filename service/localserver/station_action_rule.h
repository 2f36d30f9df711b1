#pragma once
// Whether the service carries out a station action that a session's StationDesk
// asks for, and which: judged from the service's own state and settings, never
// from what the request claims. StationDesk's account may not act on the
// station itself, and the student at its keyboard may send anything.
#include <functional>
#include <optional>
#include <string>

#include "common/station_action.h"

namespace kestrum {

class TChtlButtonSettings;

// What the service knows when the request arrives.
struct TStationActionFacts {
  TActionReason Reason = TActionReason::LoginForm;
  // The action a form's shutdown page names; the logoff button and the
  // inactivity watch name none.
  std::optional<TStationAction> Requested;
  // The session's screen shows the lock cover (common/lock_screen_rule).
  bool LockShown = false;
  // Custom logon waits for a user in that session.
  bool WaitsForLogin = false;
  // The key-store switch "HideShutdownButton" is on.
  bool HideShutdownButton = false;
  // The session is an interactive one on the station's own seat, not a remote one.
  bool OwnSeat = false;
  // The settings' inactivity time is set.
  bool InactivityTimeSet = false;
  int IdleTimeoutAction = 0;
  bool MultiSession = false;
  // The settings' logoff button ("chtl"); null when the lab server sent none.
  const TChtlButtonSettings* ButtonSettings = nullptr;
  // The authorization plug-in's logoff button action; asked only when needed.
  // Empty: no plug-in.
  std::function<std::optional<int>()> PluginLogoffButtonAction;
};

struct TStationActionDecision {
  std::optional<TStationAction> Action;
  // Why nothing is done, for the log; empty when Action is set.
  std::string Refusal;
};

TStationActionDecision DecideStationAction(const TStationActionFacts& AFacts);

}  // namespace kestrum
