// The lock statuses kept across runs of the service: each status a locker has
// decided is kept before its push (which may never return); once stored, the
// switch of virtual consoles stops reading the status that was being pushed.
#include <fmt/format.h>

#include "common/logger.h"
#include "common/utils.h"
#include "service/host/main_service.h"

namespace kestrum {

void TMainService::CreateKeptLockStatus() {
  FKeptLock = std::make_unique<TLockerKeptStatus>(GetDataFolder() + "lock-status", [this](std::uint32_t SessionId) {
    return FUserSessions && FUserSessions->GetUserSessionBySessionId(SessionId) != nullptr;
  });
}

void TMainService::KeepLockHooks(TLockerUIModule& AUIModule, std::optional<std::uint32_t> SessionId) {
  if (!SessionId) {
    AUIModule.Decided = [this](TLockedStatus Value) { FKeptLock->KeepStation(Value); };
    AUIModule.Stored = [this](TLockedStatus) { EndConsolePush(FLocker.get()); };
    return;
  }
  AUIModule.Decided = [this, id = *SessionId](TLockedStatus Value) {
    if (const TUserSessionPtr entry = FUserSessions->GetUserSessionBySessionId(id)) {
      FKeptLock->KeepSession(id, entry->Username(), Value);
    }
  };
  AUIModule.Stored = [this, id = *SessionId](TLockedStatus) {
    if (const TUserSessionPtr entry = FUserSessions->GetUserSessionBySessionId(id)) EndConsolePush(&entry->Locker());
  };
}

void TMainService::RestoreLockStatus() {
  FKeptLock->Load();
  const auto station = FKeptLock->Station();
  if (!station) return;
  TLogger::Info("The lock status kept by the last run is restored: " + LockedStatusToText(*station));
  FLocker->SetLocked(*station);
}

void TMainService::RestoreSessionLock(const TUserSessionPtr& AEntry) {
  const auto kept = FKeptLock->TakeSession(AEntry->SessionId(), AEntry->Username());
  if (!kept) return;
  TLogger::Info(fmt::format("The lock status kept by the last run for session {} is restored: {}",
                            AEntry->SessionId(), LockedStatusToText(*kept)));
  AEntry->Locker().SetLocked(*kept);
}

void TMainService::EndLockRestore() { FKeptLock->EndTaking(); }

}  // namespace kestrum
