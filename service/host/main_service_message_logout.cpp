// Message logout: each screen's manager, armed at its logins and disarmed at its
// logouts. A message logout acts on the session of the screen it was asked for,
// as that session was when it started, and on no other.
#include <fmt/format.h>

#include "common/logger.h"
#include "common/power_utils.h"
#include "service/host/main_service.h"

namespace kestrum {

std::unique_ptr<TMessageLogoutManager> TMainService::NewMessageLogoutManager(std::optional<std::uint32_t> ASessionId,
                                                                            const std::string& AHostname) {
  TMessageLogoutContext context;
  if (ASessionId) {
    // A multi-session entry's screen is its own session.
    context.CurrentSession = [ASessionId] { return ASessionId; };
  } else {
    context.CurrentSession = []() -> std::optional<std::uint32_t> {
      const std::int64_t active = TPowerUtils::GetActiveSessionId();
      if (active < 0) return std::nullopt;
      return static_cast<std::uint32_t>(active);
    };
  }
  // The connector puts it on the session's lock screen, also on one started
  // meanwhile (right after its status request); the logoff does not wait for it.
  context.ShowMessage = [this, delay = context.Delay](const std::string& AMessage, std::uint32_t ASessionId,
                                                      const std::string&) {
    FUIModuleConnector->ShowAfterStatus(ASessionId, AMessage, TMessageLogoutManager::kTitle, delay);
    return true;
  };
  context.LogoffSession = [](std::uint32_t ASessionId) { return TPowerUtils::LogOffComputer(ASessionId); };
  return std::make_unique<TMessageLogoutManager>(std::move(context), AHostname);
}

void TMainService::CreateMessageLogout() { FMessageLogout = NewMessageLogoutManager(std::nullopt, ""); }

void TMainService::MessageLogoutLogin(std::uint32_t SessionId, const std::string& Hostname) {
  if (!FSupportMultipleSessions) {
    FMessageLogout->Login();
    return;
  }
  std::lock_guard lock(FMessageLogoutLock);
  auto& manager = FSessionMessageLogouts[SessionId];
  if (manager) {
    manager->Login();
  } else {
    manager = NewMessageLogoutManager(SessionId, Hostname);
  }
}

void TMainService::MessageLogoutLogout(std::uint32_t SessionId) {
  if (!FSupportMultipleSessions) {
    FMessageLogout->Logout(SessionId);
    return;
  }
  std::unique_ptr<TMessageLogoutManager> manager;
  {
    std::lock_guard lock(FMessageLogoutLock);
    const auto it = FSessionMessageLogouts.find(SessionId);
    if (it == FSessionMessageLogouts.end()) return;
    manager = std::move(it->second);
    FSessionMessageLogouts.erase(it);
  }
  // Its session is gone: whatever it still waits for ends now.
  manager->Logout(SessionId);
}

bool TMainService::DoMessageLogout(const std::string& AMessage, std::int64_t ASessionId,
                                   const std::string& AHostname) {
  TLogger::Info("Message logout: show message and logout after X seconds");
  if (!FSupportMultipleSessions) return FMessageLogout->DoMessageLogout(AMessage);
  std::optional<std::uint32_t> session;
  if (ASessionId > 0) {
    session = static_cast<std::uint32_t>(ASessionId);
  } else if (FUserSessions) {
    if (const TUserSessionPtr entry = FUserSessions->GetUserSessionByHostname(AHostname)) session = entry->SessionId();
  }
  std::lock_guard lock(FMessageLogoutLock);
  const auto it = session ? FSessionMessageLogouts.find(*session) : FSessionMessageLogouts.end();
  if (it == FSessionMessageLogouts.end()) {
    // Never the console's or another session's user instead.
    TLogger::Info(fmt::format("Message logout: no session {} for hostname - {}", ASessionId, AHostname));
    return false;
  }
  return it->second->DoMessageLogout(AMessage);
}

void TMainService::StopMessageLogouts() {
  std::map<std::uint32_t, std::unique_ptr<TMessageLogoutManager>> sessions;
  {
    std::lock_guard lock(FMessageLogoutLock);
    sessions.swap(FSessionMessageLogouts);
  }
  sessions.clear();
  if (FMessageLogout) FMessageLogout->Stop();
}

}  // namespace kestrum
