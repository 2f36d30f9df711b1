// The lock screen of a session fought from the keyboard: the service's answer.
#include <fmt/format.h>

#include "common/logger.h"
#include "common/logger_handlers.h"
#include "common/utils.h"
#include "platform/platform.h"
#include "service/host/main_service.h"

namespace kestrum {

namespace {

constexpr const char* kTamperTitle = "Kestrum Guard";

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
  if (FMessenger) {
    FMessenger->ShowMessage(
        "Your session was logged off because the lock screen of this station was attacked repeatedly.", kTamperTitle,
        SessionId, "");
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
