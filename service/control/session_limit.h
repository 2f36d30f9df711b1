#pragma once
// Session limits: a session that the lab server granted for a limited time is
// counted down, its user is warned before the end and sees the time left in the
// countdown notifier, and the session is logged off when the time is up.
//
// One manager per screen (the console's, and on a multi-session station one per
// session entry) runs at most one countdown. The session a countdown acts on is
// taken when it starts and never changes: when that session is gone nothing is
// done instead, and no other session (the console's least of all) is touched.
// A stop wakes every wait at once and returns only when the countdown has
// ended, so nothing of it happens after the stop.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "common/stoppable_wait.h"

namespace kestrum {

struct TSessionLimitContext {
  // The screen's session as a countdown starts: the multi-session entry's own,
  // or the console's active one; nothing when nobody is there.
  std::function<std::optional<std::uint32_t>()> CurrentSession;
  // Shows a plain message to the session's user (the messenger).
  std::function<void(const std::string& AMessage, const std::string& ATitle, std::uint32_t ASessionId,
                     const std::string& AHostname)>
      ShowMessage;
  // Starts the countdown notifier in the session showing ASeconds left, after
  // ADelaySeconds; it closes when the returned hold is released. Null: none runs.
  std::function<std::shared_ptr<void>(std::int64_t ASeconds, int ADelaySeconds, std::uint32_t ASessionId)>
      StartNotifier;
  // Logs the session off; false when it could not.
  std::function<bool(std::uint32_t ASessionId)> LogoffSession;
  // Empty: the real clock (tests put a clock of their own here).
  TStoppableWait Wait;
};

// The limits as the lab server sends them, in minutes. A limit of 0 or less is
// none; a limit above kMaxSessionLimitMinutes is refused (the server cannot
// mean it). Times are counted in 64-bit milliseconds, so every accepted value
// fits.
inline constexpr std::int64_t kMaxSessionLimitMinutes = 366LL * 24 * 60;

// One countdown (created suspended, started by its manager).
class TSessionLimitThread {
 public:
  static constexpr const char* kTitle = "Kestrum System";
  // The delay of the first notifier, so that the desktop is there to show it.
  static constexpr int kFirstNotifierDelaySeconds = 5;

  // ASessionId: the session to act on; nothing: the context's current session
  // as the countdown starts.
  TSessionLimitThread(const TSessionLimitContext& AContext, int ASessionLimit, int AnAlertInterval,
                      std::string AHostname, bool AHideTimer, std::optional<std::uint32_t> ASessionId);
  // Stops the countdown and waits for it to end.
  ~TSessionLimitThread();
  TSessionLimitThread(const TSessionLimitThread&) = delete;
  TSessionLimitThread& operator=(const TSessionLimitThread&) = delete;

  void Start();
  // Tells the countdown to stop and wakes its wait; it ends without acting.
  void ThreadTerminate();
  // The countdown has ended (by itself or told to).
  bool Finished() const;
  // The session it acts on; nothing when nobody was there as it started.
  std::optional<std::uint32_t> SessionId() const { return FSessionId; }
  // The name the countdown goes by in the log.
  const std::string& EventName() const { return FEventName; }

  // The warning of AMinutes before the end.
  static std::string WarningText(std::int64_t AMinutes);

 private:
  void Execute(std::stop_token AStop);
  bool Wait(std::int64_t AMinutes, std::stop_token AStop) const;
  // Starts a new notifier showing ASeconds left; the one before it closes.
  void Notify(std::int64_t ASeconds, int ADelaySeconds, std::uint32_t ASessionId);
  void Warn(std::int64_t AMinutes, std::uint32_t ASessionId);

  const TSessionLimitContext FContext;
  const std::int64_t FSessionLimit;
  const std::int64_t FAlertInterval;
  const bool FHideTimer;
  const std::string FHostname;
  const std::string FEventName;
  const std::optional<std::uint32_t> FSessionId;
  // The notifier running now; only the countdown's thread touches it.
  std::shared_ptr<void> FNotifier;
  mutable std::mutex FLock;
  bool FFinished = false;
  std::jthread FThread;  // last: stopped and joined first
};

class TSessionLimitManager {
 public:
  explicit TSessionLimitManager(TSessionLimitContext AContext);
  // Stops its countdown.
  ~TSessionLimitManager();
  TSessionLimitManager(const TSessionLimitManager&) = delete;
  TSessionLimitManager& operator=(const TSessionLimitManager&) = delete;

  // Stops the running countdown and starts a new one: ASessionLimit minutes from
  // now, warnings from AnAlertInterval minutes before the end (0 or less: none),
  // the first notifier left out when AHideTimer is set. ASessionId names the
  // session to act on (a login that knows it); nothing: the screen's session
  // now (see TSessionLimitContext::CurrentSession).
  void StartSessionLimitThread(int ASessionLimit, int AnAlertInterval, const std::string& AHostname, bool AHideTimer,
                               std::optional<std::uint32_t> ASessionId = std::nullopt);
  // Stops the running countdown, if any, and returns once it has ended: nothing
  // of it happens afterwards. Never called from the countdown's own actions.
  void StopSessionLimitThread();
  // The session's user logged out: its countdown, if this manager runs one for
  // that session, is stopped as StopSessionLimitThread does.
  void StopForSession(std::uint32_t ASessionId);
  // A countdown runs (started and not ended).
  bool Running() const;

 private:
  // Stops and joins the running countdown (FStartStopLock held).
  void EndThread();

  const TSessionLimitContext FContext;
  // Serialises starts and stops: a start's old countdown has ended before the
  // new one begins.
  std::mutex FStartStopLock;
  mutable std::mutex FLock;
  std::unique_ptr<TSessionLimitThread> FThread;  // guarded by FLock
};

}  // namespace kestrum
