// "shutdown_station": the station actions that a session's StationDesk asks the
// service for, judged by station_action_rule and carried out after the answer
// has gone back.
#include "service/localserver/station_action_request.h"

#include <fmt/format.h>

#include "common/desk_requests.h"
#include "common/logger.h"
#include "common/power_utils.h"
#include "common/settings.h"
#include "common/station_action.h"
#include "common/utils.h"
#include "platform/platform.h"
#include "service/localserver/station_action_rule.h"
#include "service/localserver/ui_module_connector.h"
#include "service/localserver/ui_request.h"

namespace kestrum {

namespace {

void CarryOut(std::uint32_t ASessionId, TStationAction AAction) {
  bool done = false;
  try {
    switch (AAction) {
      case TStationAction::Logoff:
        done = platform::Current().TerminalServices().LogoffSession(ASessionId);
        break;
      case TStationAction::Restart:
        done = TPowerUtils::RestartComputer();
        break;
      case TStationAction::Shutdown:
        done = TPowerUtils::ShutdownComputer();
        break;
    }
  } catch (const std::exception& e) {
    TLogger::Info(
        fmt::format("The station could not {} for session {}: {}", StationActionName(AAction), ASessionId, e.what()));
    return;
  }
  if (!done) {
    TLogger::Info(fmt::format("The station could not {} for session {}", StationActionName(AAction), ASessionId));
  }
}

}  // namespace

bool SessionAtOwnSeat(platform::ITerminalServices& AServices, std::uint32_t ASessionId) {
  try {
    const auto info = AServices.QuerySession(ASessionId);
    return info && info->Interactive && !info->Seat.empty() && !info->Remote;
  } catch (const std::exception& e) {
    TLogger::Fine(fmt::format("Can not query session {} - {}", ASessionId, e.what()));
    return false;
  }
}

std::optional<TStationAction> TUIRequestHandler::ShutdownStation(std::uint32_t ASessionId,
                                                                 const pugi::xml_node& ARequest) {
  CheckSessionAttribute(ASessionId, ARequest);
  const locallink::TStationActionRequest request = locallink::ReadStationActionRequest(ARequest);
  const TLockFacts lock = SessionLockFacts(ASessionId);
  const auto button = FContext.Settings->ChtlButtonSettings();

  TStationActionFacts facts;
  facts.Reason = request.Reason;
  facts.Requested = request.Action;
  facts.LockShown = LockScreenShown(lock);
  facts.WaitsForLogin = lock.CustomAuthentificationEnabled && !lock.CustomUserLogginned;
  facts.HideShutdownButton = TUtils::ReadRegistryKeyOr("HideShutdownButton", "") == "1";
  facts.OwnSeat = SessionAtOwnSeat(platform::Current().TerminalServices(), ASessionId);
  facts.InactivityTimeSet = ReadMinutes(FContext.Settings->InactivityTime()).has_value();
  facts.IdleTimeoutAction = FContext.Settings->IdleTimeoutAction();
  facts.MultiSession = FContext.Connector->SupportMultipleSessions();
  facts.ButtonSettings = button.get();
  facts.PluginLogoffButtonAction = FContext.LogoffButtonAction;
  const TStationActionDecision decision = DecideStationAction(facts);

  const std::string asked = ActionReasonName(request.Reason) + ", " +
                            (request.Action ? StationActionName(*request.Action) : "no action named");
  if (!decision.Action) {
    TLogger::Info(fmt::format("The UI module of session {} asked for a station action ({}): refused, {}", ASessionId,
                              asked, decision.Refusal));
    return std::nullopt;
  }
  const TStationAction action = *decision.Action;
  TLogger::Info(fmt::format("The UI module of session {} asked for a station action ({}): {}", ASessionId, asked,
                            StationActionName(action)));
  // After the answer has gone back: StationDesk may be among the first to end.
  FTasks.Run(FContext.ReplyDelay, [ASessionId, action] { CarryOut(ASessionId, action); });
  return action;
}

}  // namespace kestrum
