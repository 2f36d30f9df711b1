#include "common/power_utils.h"

#include <mutex>

#include "common/logger.h"
#include "platform/platform.h"

namespace kestrum {

namespace {
std::mutex gHooksLock;
TPowerUtils::TNoSessionHooks gHooks;
}  // namespace

void TPowerUtils::SetNoSessionHooks(TNoSessionHooks hooks) {
  std::lock_guard lock(gHooksLock);
  gHooks = std::move(hooks);
}

std::int64_t TPowerUtils::GetActiveSessionId() {
  try {
    std::int64_t active = -1;
    for (const auto& session : platform::Current().TerminalServices().EnumerateSessions()) {
      // The station's user: a greeter, an SSH login or a text console is not.
      if (session.Interactive && session.State == platform::TSessionConnectState::Active) active = session.Id;
    }
    return active;
  } catch (const std::exception&) {
    return -1;
  }
}

bool TPowerUtils::LogOffComputer(std::uint32_t SessionId) {
  TNoSessionHooks hooks;
  {
    std::lock_guard lock(gHooksLock);
    hooks = gHooks;
  }
  if (hooks.BeforeLogoff) hooks.BeforeLogoff();
  try {
    return platform::Current().TerminalServices().LogoffSession(SessionId);
  } catch (const std::exception&) {
    return false;
  }
}

bool TPowerUtils::LogOffComputer() {
  TLogger::Fine("Try to logoff");
  const std::int64_t session = GetActiveSessionId();
  if (session != -1) return LogOffComputer(static_cast<std::uint32_t>(session));

  TNoSessionHooks hooks;
  {
    std::lock_guard lock(gHooksLock);
    hooks = gHooks;
  }
  if (hooks.IsUserPresent && hooks.IsUserPresent()) {
    if (hooks.AskUIModuleToLogout) hooks.AskUIModuleToLogout();
    return true;
  }
  TLogger::Fine("No active user session");
  return false;
}

bool TPowerUtils::RestartComputer() { return ExitWindowsWithPrivilege(TExitKind::Reboot); }

bool TPowerUtils::ShutdownComputer() { return ExitWindowsWithPrivilege(TExitKind::PowerOff); }

bool TPowerUtils::ExitWindowsWithPrivilege(TExitKind AKind) {
  // The service runs as root: there is no privilege to switch on first.
  TLogger::Fine("Calling ExitWindowsEx");
  try {
    auto& power = platform::Current().Power();
    return AKind == TExitKind::Reboot ? power.Reboot() : power.PowerOff();
  } catch (const std::exception& e) {
    TLogger::Info(std::string("ExitWindows error ") + e.what());
    return false;
  }
}

}  // namespace kestrum
