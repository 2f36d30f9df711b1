// Session limits: the console's countdown and one per session entry of a
// multi-session station, each acting on the session it was started for.
#include <fmt/format.h>

#include "common/logger.h"
#include "common/power_utils.h"
#include "service/host/main_service.h"
#include "service/localserver/application_utils.h"

namespace kestrum {

TSessionLimitContext TMainService::SessionLimitContext() {
  TSessionLimitContext context;
  context.CurrentSession = []() -> std::optional<std::uint32_t> {
    const std::int64_t active = TPowerUtils::GetActiveSessionId();
    if (active < 0) return std::nullopt;
    return static_cast<std::uint32_t>(active);
  };
  context.ShowMessage = [this](const std::string& AMessage, const std::string& ATitle, std::uint32_t ASessionId,
                               const std::string& AHostname) {
    // A single-session station's messenger shows in the console's session:
    // only while that is still the countdown's own.
    if (!FSupportMultipleSessions && TPowerUtils::GetActiveSessionId() != static_cast<std::int64_t>(ASessionId)) {
      TLogger::Info(fmt::format("Session limit: session {} does not have the console, no warning", ASessionId));
      return;
    }
    FMessenger->ShowMessage(AMessage, ATitle, ASessionId, AHostname);
  };
  context.StartNotifier = [](std::int64_t ASeconds, int ADelaySeconds,
                             std::uint32_t ASessionId) -> std::shared_ptr<void> {
    return TApplicationUtils::StartSLNotifier(ASeconds, ADelaySeconds, ASessionId);
  };
  context.LogoffSession = [](std::uint32_t ASessionId) { return TPowerUtils::LogOffComputer(ASessionId); };
  context.Wait = [this](std::chrono::milliseconds ADelay, std::stop_token AStop) {
    return FSeams.SessionLimitWait ? FSeams.SessionLimitWait(ADelay, AStop) : WaitUnlessStopped(ADelay, AStop);
  };
  return context;
}

void TMainService::CreateSessionLimit() {
  FSessionLimitManager = std::make_unique<TSessionLimitManager>(SessionLimitContext());
  // An entry's countdown acts on the entry's own session (TUserSession).
  if (FUserSessions) FUserSessions->SetSessionLimitContext(SessionLimitContext());
}

void TMainService::SessionLimitLogout(std::uint32_t SessionId) {
  FSessionLimitManager->StopForSession(SessionId);
  if (FUserSessions) {
    if (const TUserSessionPtr entry = FUserSessions->GetUserSessionBySessionId(SessionId)) {
      entry->SessionLimitManager().StopSessionLimitThread();
    }
  }
}

void TMainService::StopSessionLimits() {
  if (FSessionLimitManager) FSessionLimitManager->StopSessionLimitThread();
  if (!FUserSessions) return;
  for (const TUserSessionPtr& entry : FUserSessions->Sessions()) entry->SessionLimitManager().StopSessionLimitThread();
}

}  // namespace kestrum
