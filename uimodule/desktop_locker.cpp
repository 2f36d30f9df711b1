/*
 * Keeps the applied lock status and a queue of emergency messages. After each change it recomputes
 * the whole wanted screen from the session flags, that status and whether messages wait, records
 * it, and hands it to an injected applier. The head of the queue is the message on screen and is
 * passed to an injected shower whenever it changes. The clock, applier, shower and hold check are
 * callbacks, so the decisions run without any forms. Most mutators refuse to run off the GUI
 * thread.
 */
#include "uimodule/desktop_locker.h"

#include <exception>

#include <fmt/format.h>

#include "common/logger.h"
#include "uimodule/gui_thread.h"

namespace kestrum {

namespace {
const char* TrueFalse(bool AValue) { return AValue ? "True" : "False"; }
}  // namespace

TDesktopLocker::TDesktopLocker(TFlagsSource AFlags, TClock AClock)
    : FFlags(std::move(AFlags)), FClock(AClock ? std::move(AClock) : TClock(NowUTC)) {}

void TDesktopLocker::SetScreenApplier(TScreenApplier AApplier) { FApplier = std::move(AApplier); }

void TDesktopLocker::SetMessageShower(TMessageShower AShower) { FShower = std::move(AShower); }

void TDesktopLocker::SetHoldCheck(THoldCheck ACheck) { FHoldCheck = std::move(ACheck); }

bool TDesktopLocker::LockHolds() const {
  TGuiThread::RequireGuiThread("TDesktopLocker::LockHolds");
  // Without a hold check the lock counts as holding.
  return !FHoldCheck || FHoldCheck();
}

// Only sets the flag; nothing is applied until a status or message changes.
void TDesktopLocker::Start() { bStarted = true; }

void TDesktopLocker::Stop() {
  bStarted = false;
  // The status is reset before applying, so the screen is recomputed from the flags and the queue
  // alone.
  FLocked = lsUnlocked;
  ApplyWantedScreen();
}

TScreenInputs TDesktopLocker::Inputs() const {
  // The flags are read fresh on each call. The decision takes Locked from FLocked, not from
  // flags.Locked.
  const TSessionFlags flags = FFlags();
  return TScreenInputs{FLocked,
                       flags.CustomAuthentificationEnabled,
                       flags.CustomUserLogginned,
                       flags.EnableSessionLimit,
                       flags.SLUserChecked,
                       !FMessageQueue.Empty()};
}

void TDesktopLocker::setLockStatus(TLockedStatus Value, bool IgnoreEquality) {
  TGuiThread::RequireGuiThread("TDesktopLocker::setLockStatus");
  // The inputs carry the new status here only for the log line; the decision itself is computed
  // later by ApplyWantedScreen.
  TScreenInputs inputs = Inputs();
  inputs.Locked = Value;
  TLogger::Fine(fmt::format("message queue length {}, NeedToContinueLock {}", FMessageQueue.Count(),
                            TrueFalse(NeedToContinueLock(inputs))));
  TLogger::Fine("FLocked=" + LockedStatusName(FLocked));
  // An unchanged status returns here after logging. AcknowledgeMessage and WithdrawMessage pass
  // true, because the queue changed while FLocked did not, and the screen must still be
  // recomputed.
  if (!IgnoreEquality && Value == FLocked) return;
  FLocked = Value;
  ApplyWantedScreen();
}

void TDesktopLocker::SetCustomUserLogginned(bool Value) {
  // Value is only logged. The decision reads the flag through FFlags, so the source must already
  // hold the new value when this is called.
  TGuiThread::RequireGuiThread("TDesktopLocker::SetCustomUserLogginned");
  TLogger::Finest(std::string("Desktop locker: custom login ") + TrueFalse(Value));
  ApplyWantedScreen();
}

void TDesktopLocker::SetSLUserChecked(bool Value) {
  TGuiThread::RequireGuiThread("TDesktopLocker::SetSLUserChecked");
  TLogger::Fine("Desktop locker: updating SLUserChecked");
  TLogger::Finest(std::string("Desktop locker: session-limit check ") + TrueFalse(Value));
  ApplyWantedScreen();
}

void TDesktopLocker::AddEmergencyMessage(std::string ATitle, std::string AMessage, std::string AMessageId,
                                         TDateTime AExpires) {
  TGuiThread::RequireGuiThread("TDesktopLocker::AddEmergencyMessage");
  FMessageQueue.Add(TMessageInfo(std::move(ATitle), std::move(AMessage), std::move(AMessageId), AExpires));
  // A message already on screen stays there; the new one waits behind it.
  if (FMessageQueue.Count() == 1) ShowLastMessage();
  ApplyWantedScreen();
}

bool TDesktopLocker::RemoveMessageWithId(std::string_view AMessageId) {
  TGuiThread::RequireGuiThread("TDesktopLocker::RemoveMessageWithId");
  // Only the queue changes here: no message is shown and the screen is not recomputed.
  return FMessageQueue.RemoveWithId(AMessageId);
}

void TDesktopLocker::RemoveLastEmergencyMessage() {
  TGuiThread::RequireGuiThread("TDesktopLocker::RemoveLastEmergencyMessage");
  // Unlike NextMessage, this does not skip expired messages waiting behind the head.
  FMessageQueue.RemoveHead();
  if (!FMessageQueue.Empty()) ShowLastMessage();
  ApplyWantedScreen();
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
  NextMessage();
  // While messages remain, the next one is already on the dialog and the screen is left as it is;
  // only an empty queue re-applies the status.
  if (FMessageQueue.Empty()) setLockStatus(FLocked, true);
}

void TDesktopLocker::NextMessage() {
  FMessageQueue.RemoveHead();
  const TDateTime now = FClock();
  // What expired while it waited is never put on screen.
  while (FMessageQueue.Head() != nullptr && FMessageQueue.Head()->ExpiredAt(now)) {
    TLogger::Fine("Expired message dropped: " + FMessageQueue.Head()->ToString());
    FMessageQueue.RemoveHead();
  }
  ShowLastMessage();
}

bool TDesktopLocker::WithdrawMessage(std::string_view AMessageId) {
  TGuiThread::RequireGuiThread("TDesktopLocker::WithdrawMessage");
  if (FMessageQueue.Empty()) return false;
  // With an empty id nothing changes, yet true is returned.
  if (AMessageId.empty()) return true;
  FMessageQueue.RemoveWithId(AMessageId);
  const TMessageInfo* head = FMessageQueue.Head();
  // If the head still carries the id, it goes through NextMessage, so expired followers are
  // skipped as well.
  if (head != nullptr && head->MessageId() == AMessageId) NextMessage();
  setLockStatus(FLocked, true);
  return true;
}

void TDesktopLocker::MessageTimerTick() {
  TGuiThread::RequireGuiThread("TDesktopLocker::MessageTimerTick");
  CleanupExpiredMessages();
  const TMessageInfo* head = FMessageQueue.Head();
  // An expired head is handled as if acknowledged, which also moves the dialog on to the next live
  // message.
  if (head != nullptr && head->ExpiredAt(FClock())) AcknowledgeMessage();
}

void TDesktopLocker::ShowLastMessage() {
  const TMessageInfo* head = FMessageQueue.Head();
  if (head == nullptr) {
    TLogger::Fine("Nothing to show");
    return;
  }
  TLogger::Fine("Show message " + head->ToString());
  if (FShower) FShower(*head);
}

void TDesktopLocker::ApplyWantedScreen() {
  const TWantedScreen wanted = ComputeWantedScreen(Inputs());
  LogChanges(FApplied, wanted);
  // Recorded before it is put on screen: whatever fails below, the decision
  // stands and the lock form keeps working towards it.
  FApplied = wanted;
  // Without an applier the decision is only recorded, as in use without forms.
  if (!FApplier) return;
  try {
    FApplier(wanted);
  } catch (const std::exception& e) {
    // The exception is logged, not passed on, so the command that caused the change still
    // completes.
    TLogger::Warning(std::string("Cannot lock screen, some components are not initialized: ") + e.what());
  }
}

void TDesktopLocker::LogChanges(const TWantedScreen& AFrom, const TWantedScreen& ATo) const {
  if (AFrom.Keyboard != ATo.Keyboard) {
    switch (ATo.Keyboard) {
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
  if (AFrom.MouseFilter != ATo.MouseFilter) {
    TLogger::Fine(ATo.MouseFilter ? "Global mouse hook: start filtering" : "Removing mouse global hook");
  }
  if (AFrom.LockFormShown != ATo.LockFormShown) TLogger::Fine(ATo.LockFormShown ? "Lock form shown" : "Lock form hidden");
  // There is no panel to hide on this desktop: the wanted state is only logged.
  if (AFrom.TaskbarShown != ATo.TaskbarShown) TLogger::Fine(ATo.TaskbarShown ? "Taskbar shown" : "Taskbar hidden");
  // The structs are compared whole, so a change in a field not logged above, such as
  // MessageFormShown, still produces a description.
  if (!(AFrom == ATo)) TLogger::Finest("Screen: " + DescribeWantedScreen(ATo));
}

}  // namespace kestrum
