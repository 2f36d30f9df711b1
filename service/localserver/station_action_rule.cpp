#include "service/localserver/station_action_rule.h"

namespace kestrum {

namespace {

TStationActionDecision Refused(std::string AWhy) { return {std::nullopt, std::move(AWhy)}; }

// The action the reason allows, before the seat is looked at.
TStationActionDecision ChooseAction(const TStationActionFacts& AFacts) {
  switch (AFacts.Reason) {
    case TActionReason::LoginForm:
      if (!AFacts.Requested) return Refused("the login form names no action");
      if (*AFacts.Requested == TStationAction::Logoff) return Refused("the login form offers no log off");
      if (!AFacts.WaitsForLogin) return Refused("nobody is waiting to sign on");
      return {AFacts.Requested, {}};
    case TActionReason::LockForm:
      if (!AFacts.Requested) return Refused("the lock screen's form names no action");
      if (AFacts.HideShutdownButton) return Refused("the shutdown button is hidden");
      if (!AFacts.LockShown) return Refused("the session's screen does not show the lock");
      return {AFacts.Requested, {}};
    case TActionReason::LogoffButton: {
      // The station's settings choose, never the request.
      if (AFacts.Requested) return Refused("the logoff button does not choose its action");
      std::optional<int> plugin;
      if (AFacts.ButtonSettings == nullptr && AFacts.PluginLogoffButtonAction) {
        plugin = AFacts.PluginLogoffButtonAction();
      }
      return {LogoffButtonAction(AFacts.ButtonSettings, plugin), {}};
    }
    case TActionReason::Idle:
      if (AFacts.Requested) return Refused("the inactivity watch does not choose its action");
      if (!AFacts.InactivityTimeSet) return Refused("no inactivity time is set");
      return {IdleAction(AFacts.IdleTimeoutAction, AFacts.MultiSession), {}};
  }
  return Refused("unknown reason");
}

}  // namespace

TStationActionDecision DecideStationAction(const TStationActionFacts& AFacts) {
  TStationActionDecision decision = ChooseAction(AFacts);
  // A log off ends the request's own session only; the station itself goes
  // down only for somebody sitting at it.
  if (decision.Action && *decision.Action != TStationAction::Logoff && !AFacts.OwnSeat) {
    return Refused("the session is not at the station's own seat");
  }
  return decision;
}

}  // namespace kestrum
