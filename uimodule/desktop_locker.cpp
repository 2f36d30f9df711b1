#include "uimodule/desktop_locker.h"

#include <fmt/format.h>

#include "common/logger.h"
#include "uimodule/gui_thread.h"

namespace kestrum {

namespace {
const char* TrueFalse(bool AValue) { return AValue ? "True" : "False"; }
}  // namespace

TDesktopLocker::TDesktopLocker(TFlagsSource AFlags, TClock AClock)
    : FFlags(std::move(AFlags)), FClock(AClock ? std::move(AClock) : TClock(Now)) {}

void TDesktopLocker::Start() { bStarted = true; }

void TDesktopLocker::Stop() {
  bStarted = false;
  setLockStatus(lsUnlocked, false);
  SetKeyboardFilter(TKeyboardFilter::Off);
}

bool TDesktopLocker::NeedToContinueLock(TLockedStatus Value) const {
  const TSessionFlags flags = FFlags();
  return (Value != lsLocked && flags.CustomAuthentificationEnabled && !flags.CustomUserLogginned) ||
         !FMessageQueue.Empty() ||
         (!flags.CustomAuthentificationEnabled && flags.EnableSessionLimit && !flags.SLUserChecked);
}

void TDesktopLocker::setLockStatus(TLockedStatus Value, bool IgnoreEquality) {
  TGuiThread::RequireGuiThread("TDesktopLocker::setLockStatus");
  const bool needToContinueLock = NeedToContinueLock(Value);
  TLogger::Fine(fmt::format("message queue length {}, NeedToContinueLock {}", FMessageQueue.Count(),
                            TrueFalse(needToContinueLock)));
  if (!needToContinueLock) ShowTaskbar(Value != lsLocked);
  TLogger::Fine("FLocked=" + LockedStatusName(FLocked));
  if (!IgnoreEquality && Value == FLocked) return;

  if (Value == lsLocked) {
    ShowLockForm();
  } else if (FLockFormShown && !needToContinueLock) {
    HideLockForm();
  }
  if (!needToContinueLock) {
    if (Value == lsHalflocked) {
      SetKeyboardFilter(TKeyboardFilter::AllKeys);
    } else if (Value == lsLocked) {
      SetKeyboardFilter(TKeyboardFilter::Normal);
    } else {
      SetKeyboardFilter(TKeyboardFilter::Off);
    }
  }
  SetMouseFilter(Value == lsHalflocked);
  FLocked = Value;
}

void TDesktopLocker::SetCustomUserLogginned(bool Value) {
  TGuiThread::RequireGuiThread("TDesktopLocker::SetCustomUserLogginned");
  if (Value == bCustomUserLogginned) return;
  bCustomUserLogginned = Value;
  if (!Value) {
    SetKeyboardFilter(TKeyboardFilter::Normal);
    ShowTaskbar(false);
    ShowLockForm();
  } else if (FFlags().Locked != lsLocked) {
    SetKeyboardFilter(TKeyboardFilter::Off);
    ShowTaskbar(true);
    if (FLockFormShown) HideLockForm();
  }
}

void TDesktopLocker::SetSLUserChecked(bool Value) {
  TGuiThread::RequireGuiThread("TDesktopLocker::SetSLUserChecked");
  if (Value == bSLUserChecked) return;
  TLogger::Fine("Desktop locker: updating SLUserChecked");
  bSLUserChecked = Value;
  if (!Value) {
    SetKeyboardFilter(TKeyboardFilter::Normal);
    ShowTaskbar(false);
    ShowLockForm();
  } else if (FFlags().Locked != lsLocked) {
    SetKeyboardFilter(TKeyboardFilter::Off);
    ShowTaskbar(true);
    if (FLockFormShown) HideLockForm();
  }
}

void TDesktopLocker::AddEmergencyMessage(std::string ATitle, std::string AMessage, std::string AMessageId,
                                         TDateTime AExpires) {
  TGuiThread::RequireGuiThread("TDesktopLocker::AddEmergencyMessage");
  FMessageQueue.Add(TMessageInfo(std::move(ATitle), std::move(AMessage), std::move(AMessageId), AExpires));
  SetKeyboardFilter(TKeyboardFilter::Normal);
  ShowTaskbar(false);
  ShowLockForm();
  ShowEmergencyMBForm();
}

bool TDesktopLocker::RemoveMessageWithId(std::string_view AMessageId) {
  TGuiThread::RequireGuiThread("TDesktopLocker::RemoveMessageWithId");
  return FMessageQueue.RemoveWithId(AMessageId);
}

void TDesktopLocker::RemoveLastEmergencyMessage() {
  TGuiThread::RequireGuiThread("TDesktopLocker::RemoveLastEmergencyMessage");
  FMessageQueue.RemoveHead();
}

std::optional<TMessageInfo> TDesktopLocker::GetLastEmergencyMessage() const {
  const TMessageInfo* head = FMessageQueue.Head();
  if (head == nullptr) return std::nullopt;
  return *head;
}

void TDesktopLocker::CleanupExpiredMessages() {
  TGuiThread::RequireGuiThread("TDesktopLocker::CleanupExpiredMessages");
  FMessageQueue.CleanupExpired(FClock());
}

void TDesktopLocker::AcknowledgeMessage() {
  TGuiThread::RequireGuiThread("TDesktopLocker::AcknowledgeMessage");
  TLogger::Fine("Message box: ok button clicked");
  FMessageQueue.RemoveHead();
  ShowLastMessage();
  if (FMessageQueue.Empty()) ReapplyLockStatus();
}

bool TDesktopLocker::WithdrawMessage(std::string_view AMessageId) {
  TGuiThread::RequireGuiThread("TDesktopLocker::WithdrawMessage");
  if (FMessageQueue.Empty()) return false;
  if (AMessageId.empty()) return true;
  FMessageQueue.RemoveWithId(AMessageId);
  const TMessageInfo* head = FMessageQueue.Head();
  if (head != nullptr && head->MessageId() == AMessageId) {
    FMessageQueue.RemoveHead();
    ShowLastMessage();
  }
  ReapplyLockStatus();
  return true;
}

void TDesktopLocker::MessageTimerTick() {
  TGuiThread::RequireGuiThread("TDesktopLocker::MessageTimerTick");
  CleanupExpiredMessages();
  const TMessageInfo* head = FMessageQueue.Head();
  if (head != nullptr && head->ExpiredAt(FClock())) AcknowledgeMessage();
}

void TDesktopLocker::SetKeyboardFilter(TKeyboardFilter AFilter) {
  if (AFilter == FKeyboardFilter) return;
  FKeyboardFilter = AFilter;
  switch (AFilter) {
    case TKeyboardFilter::Normal:
      TLogger::Fine("Global hook: start filtering");
      break;
    case TKeyboardFilter::AllKeys:
      TLogger::Fine("Global hook: start filtering ALL keys");
      break;
    case TKeyboardFilter::Off:
      TLogger::Fine("Removing global hook");
      break;
  }
}

void TDesktopLocker::SetMouseFilter(bool AOn) {
  if (AOn == FMouseFilter) return;
  FMouseFilter = AOn;
  TLogger::Fine(AOn ? "Global mouse hook: start filtering" : "Removing mouse global hook");
}

void TDesktopLocker::ShowTaskbar(bool AShow) { FTaskbarShown = AShow; }

void TDesktopLocker::ShowLockForm() {
  if (!FLockFormShown) TLogger::Fine("Lock form shown");
  FLockFormShown = true;
}

void TDesktopLocker::HideLockForm() {
  if (FLockFormShown) TLogger::Fine("Lock form hidden");
  FLockFormShown = false;
  // The dialogs are children of the lock form and go with it.
  FMessageFormShown = false;
}

void TDesktopLocker::ShowEmergencyMBForm() {
  if (!FMessageFormShown) ShowLastMessage();
}

void TDesktopLocker::ShowLastMessage() {
  const TMessageInfo* head = FMessageQueue.Head();
  if (head == nullptr) {
    TLogger::Fine("Nothing to show");
    FMessageFormShown = false;
    return;
  }
  TLogger::Fine("Show message " + head->ToString());
  FMessageFormShown = true;
}

void TDesktopLocker::ReapplyLockStatus() { setLockStatus(FFlags().Locked, true); }

}  // namespace kestrum
