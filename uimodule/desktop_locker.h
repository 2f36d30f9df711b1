#pragma once
// Turns the session's state into what the user sees and may do: whether the lock
// form covers the desktop, whether the panel (taskbar) shows, which input is
// filtered, and the emergency message queue with its dialog. Lives on the GUI
// thread: every call comes from there (commands are carried over to it first).
//
// The forms themselves come later; this class keeps what has been applied, so
// the forms follow one consistent decision.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/date_time.h"
#include "common/locked_status.h"
#include "uimodule/message_queue.h"
#include "uimodule/wanted_screen.h"

namespace kestrum {

// The flags of the session that decide whether the screen must stay covered.
struct TSessionFlags {
  TLockedStatus Locked = lsUnlocked;
  bool CustomAuthentificationEnabled = false;
  bool CustomUserLogginned = false;
  bool EnableSessionLimit = false;
  bool SLUserChecked = false;
};

class TDesktopLocker {
 public:
  using TFlagsSource = std::function<TSessionFlags()>;
  // The universal time: message expiry is compared as instants, so that a
  // change of daylight-saving time moves nothing.
  using TClock = std::function<TDateTime()>;
  // Puts a computed screen on the display (the lock form and its grabs). It may
  // raise: the decision stays recorded and the form keeps trying to hold it.
  using TScreenApplier = std::function<void(const TWantedScreen&)>;
  // Puts a message on the message dialog; called whenever the head of the queue
  // changes to another message, before the screen is applied.
  using TMessageShower = std::function<void(const TMessageInfo&)>;
  // Whether the applied screen holds on the display now (the lock form's LockHolds).
  using THoldCheck = std::function<bool()>;

  explicit TDesktopLocker(TFlagsSource AFlags, TClock AClock = NowUTC);

  void SetScreenApplier(TScreenApplier AApplier);
  void SetMessageShower(TMessageShower AShower);
  void SetHoldCheck(THoldCheck ACheck);

  void Start();
  // Unlocks and stops filtering.
  void Stop();

  // Applies a lock status; with AIgnoreEquality also when it is the one applied.
  void setLockStatus(TLockedStatus Value, bool IgnoreEquality);
  void SetCustomUserLogginned(bool Value);
  void SetSLUserChecked(bool Value);

  // Queues a message and covers the desktop with the message dialog on top.
  void AddEmergencyMessage(std::string ATitle, std::string AMessage, std::string AMessageId, TDateTime AExpires);
  bool RemoveMessageWithId(std::string_view AMessageId);
  void RemoveLastEmergencyMessage();
  std::optional<TMessageInfo> GetLastEmergencyMessage() const;
  void CleanupExpiredMessages();
  std::size_t MessageCount() const { return FMessageQueue.Count(); }

  // The message on screen goes (acknowledged or expired): the next one that has
  // not expired is put on the dialog at once, or the dialog closes and the lock
  // status is applied again.
  void AcknowledgeMessage();
  // A withdrawn message: the waiting one with that id goes, and the one on screen
  // if it has that id; then the lock status is applied again. False (and nothing
  // changed) when no message is queued at all.
  bool WithdrawMessage(std::string_view AMessageId);
  // The dialog's timer: drops expired waiting messages, then the head if it has expired.
  void MessageTimerTick();

  // The inputs of the decision as they are now, and the screen they call for.
  TScreenInputs Inputs() const;
  TWantedScreen Wanted() const { return FApplied; }
  TLockDialog DialogToShow() const { return ChooseLockDialog(Inputs()); }

  // What is applied now.
  bool Started() const { return bStarted; }
  TLockedStatus AppliedLockStatus() const { return FLocked; }
  bool LockFormShown() const { return FApplied.LockFormShown; }
  bool MessageFormShown() const { return FApplied.MessageFormShown; }
  bool TaskbarShown() const { return FApplied.TaskbarShown; }
  TKeyboardFilter KeyboardFilter() const { return FApplied.Keyboard; }
  bool MouseFilter() const { return FApplied.MouseFilter; }
  // Whether the lock holds what is applied, as the display sees it now: the
  // grabs while input is held, the cover on top, viewable and of the root's size
  // while it is shown. True when nothing is to be held, and without a hold check
  // (no lock form: the logic alone). On the GUI thread.
  bool LockHolds() const;

 private:
  // Computes the screen from all inputs and applies what differs.
  void ApplyWantedScreen();
  void ShowLastMessage();
  // The head goes, and every expired message that would come next; the one left
  // at the head (if any) is put on the dialog.
  void NextMessage();
  void LogChanges(const TWantedScreen& AFrom, const TWantedScreen& ATo) const;

  TFlagsSource FFlags;
  TClock FClock;
  TScreenApplier FApplier;
  TMessageShower FShower;
  THoldCheck FHoldCheck;
  bool bStarted = false;
  TLockedStatus FLocked = lsUnlocked;
  TMessageQueue FMessageQueue;
  TWantedScreen FApplied;
};

}  // namespace kestrum
