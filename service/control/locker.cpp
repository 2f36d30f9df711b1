#include "service/control/locker.h"

#include <exception>
#include <utility>

#include "common/logger.h"

namespace kestrum {

TLocker::TLocker(std::string AHostname, TLockerUIModule AUIModule, TClock AClock)
    : FHostname(std::move(AHostname)), FClock(std::move(AClock)), FUIModule(std::move(AUIModule)) {}

void TLocker::SetUIModule(TLockerUIModule AUIModule) {
  std::lock_guard lock(FStateLock);
  FUIModule = std::move(AUIModule);
}

std::chrono::steady_clock::time_point TLocker::Now() const {
  return FClock ? FClock() : std::chrono::steady_clock::now();
}

bool TLocker::WindowPassed(TRep AUnlockTime) const {
  if (AUnlockTime == kNoUnlock) return true;
  const auto unlocked = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(AUnlockTime));
  return Now() - unlocked > kAdminUnlockWindow;
}

bool TLocker::CheckAdminLock() const { return WindowPassed(FAdminUnlockTime.load()); }

bool TLocker::NeedAdminRelock() const {
  const TRep unlockTime = FAdminUnlockTime.load();
  return unlockTime != kNoUnlock && WindowPassed(unlockTime);
}

void TLocker::ResetAdminUnlock() { FAdminUnlockTime.store(kNoUnlock); }

void TLocker::SetLocked(TLockedStatus Value) {
  std::lock_guard change(FChangeLock);
  DoSetLocked(Value);
}

void TLocker::SetAdminLocked(bool Value) {
  // The unlock time is written under the change lock: a lock being decided at the
  // same moment must not clear an unlock it never saw.
  std::lock_guard change(FChangeLock);
  if (Value) {
    FAdminUnlockTime.store(kNoUnlock);
    DoSetLocked(lsLocked);
  } else {
    FAdminUnlockTime.store(Now().time_since_epoch().count());
    DoSetLocked(lsUnlocked);
  }
}

namespace {

// A hook's failure is logged: the change goes on.
void TellHook(const std::function<void(TLockedStatus)>& AHook, TLockedStatus Value) {
  if (!AHook) return;
  try {
    AHook(Value);
  } catch (const std::exception& e) {
    TLogger::Warning(std::string("Locking error beside the change ") + e.what());
  } catch (...) {
    TLogger::Warning("Locking error beside the change");
  }
}

}  // namespace

void TLocker::DoSetLocked(TLockedStatus Value) {
  if (LockedStatusName(Value).empty()) {
    TLogger::Warning("Locking error unknown lock status " + std::to_string(static_cast<int>(Value)));
    return;
  }
  // An instructor's unlock holds for its whole window against any lock, whoever asks.
  if (Value == lsLocked && !CheckAdminLock()) return;
  TLockerUIModule uiModule;
  {
    std::lock_guard lock(FStateLock);
    uiModule = FUIModule;
  }
  TellHook(uiModule.Decided, Value);
  try {
    TLogger::Info("Changing locking status. New status=" + LockedStatusName(Value));
    if (Value == lsLocked) FAdminUnlockTime.store(kNoUnlock);
    const bool consoleScreen = !uiModule.SupportMultipleSessions || FHostname.empty();
    if (consoleScreen && !(uiModule.InteractiveUserPresent && uiModule.InteractiveUserPresent())) {
      // Stored all the same: the UI module asks for the status when it starts.
      TLogger::Fine("Can not lock workstation, interactive user present - False");
    } else if (uiModule.SetLocked) {
      uiModule.SetLocked(Value, FHostname);
    }
  } catch (const std::exception& e) {
    // The status decided holds even when the UI module could not be told: an error
    // on the way must never leave a locked screen unlocked.
    TLogger::Warning(std::string("Locking error ") + e.what());
  } catch (...) {
    TLogger::Warning("Locking error unknown error");
  }
  FLocked.store(Value);
  TellHook(uiModule.Stored, Value);
}

std::shared_ptr<ICheckUserThread> TLocker::CheckUserThread() const {
  std::lock_guard lock(FStateLock);
  return FCheckUserThread;
}

void TLocker::ReplaceCheckUserThread(std::shared_ptr<ICheckUserThread> ANew) {
  std::shared_ptr<ICheckUserThread> old;
  {
    std::lock_guard lock(FStateLock);
    old = std::exchange(FCheckUserThread, std::move(ANew));
  }
  if (old) old->Terminate();
}

}  // namespace kestrum
