// The lock screen of a session fought from the keyboard: the service's answer.
#include <fmt/format.h>

#include "common/logger.h"
#include "common/logger_handlers.h"
#include "common/power_utils.h"
#include "common/utils.h"
#include "platform/platform.h"
#include "service/host/main_service.h"

namespace kestrum {

namespace {

// The key-store "TamperAction": "logoff" (the default) or "none".
bool TamperLogsOff() {
  const std::string action = TUtils::ReadRegistryKeyOr("TamperAction", "logoff");
  if (SameText(action, "logoff")) return true;
  if (!SameText(action, "none")) TLogger::Warning("Unknown TamperAction \"" + action + "\": the session is logged off");
  return !SameText(action, "none");
}

}  // namespace

TLockedStatus TMainService::SessionLockedStatus(std::uint32_t SessionId) const {
  if (FUserSessions) {
    if (const TUserSessionPtr entry = FUserSessions->GetUserSessionBySessionId(SessionId)) {
      return entry->Locker().LockedStatus();
    }
    return lsUnlocked;
  }
  return FLocker ? FLocker->LockedStatus() : lsUnlocked;
}

void TMainService::LockTampered(std::uint32_t SessionId, const std::string& AReason) {
  const bool logoff = TamperLogsOff();
  const std::string text =
      fmt::format("{}. {}", AReason, logoff ? "The session is logged off" : "Nothing is done (TamperAction none)");
  TLogger::Severe(text);
  ReportToEventLog(text);
  if (!logoff) return;
  // Shown on the lock screen, then the session is logged off: through the
  // session's message logout when it is free for it (on a single-session
  // station only while that session has the console, as its manager acts on
  // the console's) and a lock screen of the session can show it, else at once.
  constexpr const char* kTamperMessage =
      "Your session is logged off because the lock screen of this station was attacked repeatedly.";
  const bool consoleSession = TPowerUtils::GetActiveSessionId() == static_cast<std::int64_t>(SessionId);
  if ((FSupportMultipleSessions || consoleSession) && FUIModuleConnector->LockScreenReached(SessionId) &&
      DoMessageLogout(kTamperMessage, static_cast<std::int64_t>(SessionId), "")) {
    return;
  }
  try {
    if (!platform::Current().TerminalServices().LogoffSession(SessionId)) {
      TLogger::Warning(fmt::format("Logoff of session {} was refused", SessionId));
    }
  } catch (const std::exception& e) {
    TLogger::Warning(fmt::format("Logoff of session {} failed {}", SessionId, e.what()));
  }
}

}  // namespace kestrum
