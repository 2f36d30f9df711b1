/*
 * Maps station actions and their reasons to text names and back, and picks the action that the
 * idle timeout and the logoff button lead to. Each parser tries every enumerator and compares the
 * text with that enumerator's name, so names and parsing cannot drift apart.
 */
#include "common/station_action.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "common/chtl_button_settings.h"
#include "common/utils.h"

namespace kestrum {

// The Logoff case breaks out so that the final return also answers any value outside the
// enumerators with "logoff".
std::string StationActionName(TStationAction AAction) {
  switch (AAction) {
    case TStationAction::Shutdown:
      return "shutdown";
    case TStationAction::Restart:
      return "restart";
    case TStationAction::Logoff:
      break;
  }
  return "logoff";
}

// Matching is exact and case-sensitive: "Shutdown" or " shutdown" gives nullopt.
std::optional<TStationAction> ParseStationAction(std::string_view AText) {
  for (const auto action : {TStationAction::Logoff, TStationAction::Shutdown, TStationAction::Restart}) {
    if (AText == StationActionName(action)) return action;
  }
  return std::nullopt;
}

std::string ActionReasonName(TActionReason AReason) {
  switch (AReason) {
    case TActionReason::LockForm:
      return "lock";
    case TActionReason::LogoffButton:
      return "logoff_button";
    case TActionReason::Idle:
      return "idle";
    case TActionReason::LoginForm:
      break;
  }
  return "login";
}

std::optional<TActionReason> ParseActionReason(std::string_view AText) {
  for (const auto reason :
       {TActionReason::LoginForm, TActionReason::LockForm, TActionReason::LogoffButton, TActionReason::Idle}) {
    if (AText == ActionReasonName(reason)) return reason;
  }
  return std::nullopt;
}

// The multi-session test comes first, so with several sessions even kIdleActionRestart gives
// Logoff; 0 or kIdleActionLogoff falls to the default.
TStationAction IdleAction(int AIdleTimeoutAction, bool AMultiSession) {
  if (AMultiSession) return TStationAction::Logoff;
  switch (AIdleTimeoutAction) {
    case kIdleActionRestart:
      return TStationAction::Restart;
    case kIdleActionShutdown:
      return TStationAction::Shutdown;
    default:
      return TStationAction::Logoff;
  }
}

// from_chars takes a leading minus but no plus, so "-5" parses and is then refused as not
// positive, "+5" fails outright, and "30m" fails because characters are left over.
std::optional<long long> ReadMinutes(std::string_view AText) {
  const std::string text = Trim(AText);
  long long minutes = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), minutes);
  // A day's worth of minutes many times over is still no reason to overflow.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || minutes <= 0 ||
      minutes > 1000000) {
    return std::nullopt;
  }
  return minutes;
}

// A non-null settings pointer wins even when its click action is empty, which then gives Logoff; "
// Re Start " folds to "restart".
TStationAction LogoffButtonAction(const TChtlButtonSettings* AButtonSettings, std::optional<int> APluginAction) {
  if (AButtonSettings != nullptr) {
    std::string action;
    for (const char c : AButtonSettings->ButtonClickAction()) {
      if (!std::isspace(static_cast<unsigned char>(c))) action += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (action == "shutdown") return TStationAction::Shutdown;
    if (action == "restart") return TStationAction::Restart;
    return TStationAction::Logoff;
  }
  // An empty optional compares unequal to 1 and 2, so nullopt logs off.
  if (APluginAction == 1) return TStationAction::Restart;
  if (APluginAction == 2) return TStationAction::Shutdown;
  return TStationAction::Logoff;
}

}  // namespace kestrum
