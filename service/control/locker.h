#pragma once
// The lock state of one screen: the console, or one session of a multi-session
// station. The locker draws nothing; it forwards each lock change to the UI module
// of its screen and remembers an instructor's unlock, which holds against any lock
// for one hour.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/locked_status.h"

namespace kestrum {


// What the locker needs of the UI-module connector. Every member may be left
// empty: no push is then made, and no interactive user counts as present.
struct TLockerUIModule {
  // Sends "set_lock_status" with the status to the UI module of the host name
  // (empty: the console's). Its outcome is not checked; an exception counts as a
  // locking error.
  std::function<void(TLockedStatus Value, const std::string& AHostname)> SetLocked;
  // The connector's view of whether an interactive user is logged on.
  std::function<bool()> InteractiveUserPresent;
  // The station hosts several interactive sessions: a locker with a host name
  // then always has a UI module to tell.
  bool SupportMultipleSessions = false;
  // Told each status decided (not refused), before it is pushed: what is kept
  // here survives a push that never returns (the service killed meanwhile).
  std::function<void(TLockedStatus Value)> Decided;
  // Told each status once it is stored (whether or not it was pushed, and after
  // a failed push too), still inside the change: whoever read the status being
  // pushed until now may read the locker's own from here on.
  std::function<void(TLockedStatus Value)> Stored;
};

// The user check running for a screen (the login handler's thread). The locker
// only keeps it so that whoever starts the next check can stop this one.
class ICheckUserThread {
 public:
  virtual ~ICheckUserThread() = default;
  // Tells the check to stop; does nothing once it has ended. May raise.
  virtual void Terminate() = 0;
};

class TLocker {
 public:
  using TClock = std::function<std::chrono::steady_clock::time_point()>;
  // How long an instructor's unlock holds against a lock.
  static constexpr std::chrono::milliseconds kAdminUnlockWindow{3600000};

  // AHostname is empty for the console locker. Without a clock the steady clock
  // is used: the unlock window must not move when the wall clock is set.
  explicit TLocker(std::string AHostname = {}, TLockerUIModule AUIModule = {}, TClock AClock = {});
  TLocker(const TLocker&) = delete;
  TLocker& operator=(const TLocker&) = delete;

  const std::string& Hostname() const { return FHostname; }
  // The connector may arrive after the locker; takes effect from the next change.
  // Must not be called from inside a push.
  void SetUIModule(TLockerUIModule AUIModule);

  // The current lock status (FLocked); never blocks.
  TLockedStatus LockedStatus() const { return FLocked.load(); }

  // The state change: refused for lsLocked while an instructor's unlock is younger
  // than kAdminUnlockWindow; otherwise clears the unlock on a lock, tells the UI
  // module and stores the status. Changes of one locker are serialised, pushes
  // included, so the UI module sees them in the order they were decided. The
  // push must not call SetLocked, SetAdminLocked or SetUIModule of this locker.
  void SetLocked(TLockedStatus Value);
  void SetLockedStatus(TLockedStatus Value) { SetLocked(Value); }
  // The instructor's action: false records the unlock time and unlocks; true
  // clears it and locks.
  void SetAdminLocked(bool Value);
  // Forgets the instructor's unlock, so that a lock pushed by the server holds.
  void ResetAdminUnlock();
  // Whether the instructor's unlock window has passed (always, without an unlock).
  bool CheckAdminLock() const;
  // An instructor's unlock is recorded and its window has passed: the state
  // packet reports this until a lock is accepted.
  bool NeedAdminRelock() const;
  bool NeedsAdminRelock() const { return NeedAdminRelock(); }

  // A user has logged in through the custom login (FCustomUserLoginned); true at
  // creation. Pushing it to the UI module is the caller's business.
  bool GetCustomUserLogginned() const { return FCustomUserLoginned.load(); }
  bool CustomUserLogginned() const { return GetCustomUserLogginned(); }
  void SetCustomUserLogginned(bool Value) { FCustomUserLoginned.store(Value); }

  // The screen's user has passed the session-limit user check; false at creation.
  bool SLUserChecked() const { return FSLUserChecked.load(); }
  void SetSLUserChecked(bool Value) { FSLUserChecked.store(Value); }

  // The user check running for this screen, if any.
  std::shared_ptr<ICheckUserThread> CheckUserThread() const;
  // Stores ANew in place of the running check, then tells the old one to stop;
  // an error of that is raised to the caller after ANew is stored.
  void ReplaceCheckUserThread(std::shared_ptr<ICheckUserThread> ANew);
  // Tells the running check to stop and forgets it; errors are raised.
  void TerminateCheckUserThread() { ReplaceCheckUserThread(nullptr); }

 private:
  using TRep = std::chrono::steady_clock::duration::rep;
  static constexpr TRep kNoUnlock = std::numeric_limits<TRep>::min();

  std::chrono::steady_clock::time_point Now() const;
  bool WindowPassed(TRep AUnlockTime) const;
  // Runs with FChangeLock held.
  void DoSetLocked(TLockedStatus Value);

  const std::string FHostname;
  const TClock FClock;
  std::atomic<TLockedStatus> FLocked{lsUnlocked};
  // The steady-clock count of the last instructor unlock, kNoUnlock when none.
  std::atomic<TRep> FAdminUnlockTime{kNoUnlock};
  std::atomic<bool> FCustomUserLoginned{true};
  std::atomic<bool> FSLUserChecked{false};

  // Serialises changes of the status, including the push to the UI module.
  std::mutex FChangeLock;
  // Guards the connector hooks and the check thread; never held across a call out.
  mutable std::mutex FStateLock;
  TLockerUIModule FUIModule;
  std::shared_ptr<ICheckUserThread> FCheckUserThread;
};

}  // namespace kestrum
