// The switch of virtual consoles follows the lock of the station's own screen.
#include <optional>

#include "common/logger.h"
#include "common/utils.h"
#include "platform/platform.h"
#include "service/host/main_service.h"

namespace kestrum {

namespace {

std::string MarkerFile() { return GetDataFolder() + "console-switch.locked"; }

// The interactive session at the station's own seat that has the screen now.
std::optional<std::uint32_t> SeatSession() {
  try {
    for (const auto& session : platform::Current().TerminalServices().EnumerateSessions()) {
      if (session.Interactive && !session.Seat.empty() && session.State == platform::TSessionConnectState::Active) {
        return session.Id;
      }
    }
  } catch (const std::exception& e) {
    TLogger::Fine(std::string("Can not list the sessions - ") + e.what());
  }
  return std::nullopt;
}

}  // namespace

void TMainService::CreateConsoleSwitch() { FConsoleSwitch = std::make_unique<TConsoleSwitchGuard>(MarkerFile()); }

bool TMainService::ReleaseConsoleSwitch() { return TConsoleSwitchGuard::Release(MarkerFile()); }

bool TMainService::ScreenShowsLock() {
  const auto session = SeatSession();
  if (!session) return false;
  const TLocker* locker = FLocker.get();
  TUserSessionPtr entry;
  if (FUserSessions) {
    entry = FUserSessions->GetUserSessionBySessionId(*session);
    if (entry) locker = &entry->Locker();
  }
  const auto pushing = FPushing.find(locker);
  const TLockedStatus status = pushing != FPushing.end() ? pushing->second : locker->LockedStatus();
  if (status != lsUnlocked) return true;
  if (FCustomAuthentificationEnabled && !locker->CustomUserLogginned()) return true;
  return FEnableSessionLimit.load() && !locker->SLUserChecked();
}

void TMainService::UpdateConsoleSwitch(const TPushedStatus& APushed) {
  if (!FConsoleSwitch) return;
  std::lock_guard lock(FConsoleSwitchLock);
  if (APushed.Locker != nullptr) FPushing[APushed.Locker] = APushed.Value;
  FConsoleSwitch->Want(!FStoped.load() && ScreenShowsLock());
}

void TMainService::EndConsolePush(const TLocker* ALocker) {
  std::lock_guard lock(FConsoleSwitchLock);
  FPushing.erase(ALocker);
  // A decision taken meanwhile may have read the status stored before, or the
  // status was stored without a push (nobody at the screen yet).
  if (FConsoleSwitch) FConsoleSwitch->Want(!FStoped.load() && ScreenShowsLock());
}

void TMainService::UpdateConsoleSwitch() { UpdateConsoleSwitch(TPushedStatus{}); }

}  // namespace kestrum
