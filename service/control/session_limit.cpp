/*
 * TSessionLimitManager owns at most one TSessionLimitThread. FStartStopLock serialises starts and
 * stops, so a new countdown begins only after the old one is stopped and joined, while FLock
 * guards only the pointer. The thread waits in whole minutes and shows a notifier countdown and
 * warnings at the alert interval and one minute before the end. It then logs its session off
 * unless it was stopped; Wait reports false after a stop, so no warning or logoff follows one.
 */
#include "service/control/session_limit.h"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "common/logger.h"
#include "service/serverlink/socket_connector.h"

namespace kestrum {

namespace {

constexpr std::int64_t kMinuteMs = 60 * 1000;

// A fresh GUID in its braced text form.
std::string NewEventName() {
  const std::string id = MakePacketId();
  // Splits the packet id into the 8-4-4-4-rest groups of a GUID's text; a 32-character id gives
  // {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}.
  return fmt::format("{{{}-{}-{}-{}-{}}}", id.substr(0, 8), id.substr(8, 4), id.substr(12, 4), id.substr(16, 4),
                     id.substr(20));
}

}  // namespace

TSessionLimitThread::TSessionLimitThread(const TSessionLimitContext& AContext, int ASessionLimit, int AnAlertInterval,
                                         std::string AHostname, bool AHideTimer,
                                         std::optional<std::uint32_t> ASessionId)
    : FContext(AContext),
      FSessionLimit(ASessionLimit),
      FAlertInterval(AnAlertInterval),
      FHideTimer(AHideTimer),
      FHostname(std::move(AHostname)),
      FEventName(NewEventName()),
      FSessionId(ASessionId) {}

TSessionLimitThread::~TSessionLimitThread() {
  FThread.request_stop();
  // The join happens in the destructor's body, before any member is destroyed, so Execute never
  // touches a member that is already gone.
  if (FThread.joinable()) FThread.join();
  TLogger::Fine("Session limit thread " + FEventName + " destroyed");
}

void TSessionLimitThread::Start() {
  // Starting is kept out of the constructor so the thread sees a fully built object.
  FThread = std::jthread([this](std::stop_token stop) { Execute(stop); });
}

void TSessionLimitThread::ThreadTerminate() {
  TLogger::Fine("Try to terminate session limit thread " + FEventName);
  FThread.request_stop();
}

bool TSessionLimitThread::Finished() const {
  std::lock_guard lock(FLock);
  return FFinished;
}

std::string TSessionLimitThread::WarningText(std::int64_t AMinutes) {
  return fmt::format(
      "Your session is expiring. Please save your work. You will be automatically logged out in {} minutes.",
      AMinutes);
}

bool TSessionLimitThread::Wait(std::int64_t AMinutes, std::stop_token AStop) const {
  // Minutes to milliseconds: 5 gives 300000 ms.
  const std::chrono::milliseconds delay(AMinutes * kMinuteMs);
  const bool elapsed = FContext.Wait ? FContext.Wait(delay, AStop) : WaitUnlessStopped(delay, AStop);
  // A stop that arrives just as the time passes still counts as a stop, so no warning or logoff
  // follows it.
  return elapsed && !AStop.stop_requested();
}

void TSessionLimitThread::Notify(std::int64_t ASeconds, int ADelaySeconds, std::uint32_t ASessionId) {
  // The earlier notifier closes: one countdown on the screen.
  FNotifier.reset();
  if (FContext.StartNotifier) FNotifier = FContext.StartNotifier(ASeconds, ADelaySeconds, ASessionId);
}

void TSessionLimitThread::Warn(std::int64_t AMinutes, std::uint32_t ASessionId) {
  if (FContext.ShowMessage) FContext.ShowMessage(WarningText(AMinutes), kTitle, ASessionId, FHostname);
}

void TSessionLimitThread::Execute(std::stop_token AStop) {
  TLogger::Fine("Session limit thread start working");
  try {
    if (FSessionLimit <= 0) {
      // No limit: nothing to count down.
    } else if (FSessionLimit > kMaxSessionLimitMinutes) {
      TLogger::Warning(fmt::format("Session limit of {} minutes is out of range (at most {}): no countdown",
                                   FSessionLimit, kMaxSessionLimitMinutes));
    } else if (!FSessionId) {
      TLogger::Info("Session limit: nobody is logged in" + (FHostname.empty() ? "" : " on " + FHostname) +
                    ", no countdown");
    } else {
      const std::uint32_t session = *FSessionId;
      TLogger::Info(fmt::format("Session limit of session {}: {} minutes, alert {} minutes{}", session,
                                FSessionLimit, FAlertInterval, FHideTimer ? ", timer hidden" : ""));
      // The first countdown covers the whole limit in seconds: a 30-minute limit gives 1800.
      if (!FHideTimer) Notify(FSessionLimit * 60, kFirstNotifierDelaySeconds, session);
      std::int64_t remaining = FSessionLimit;
      bool go = true;
      // Limit 30, alert 5: wait 25, warn of 5; wait 4, warn of 1; wait 1 and log off at 30. Alert
      // 1: wait 29, warn of 1, wait 1. Alert 40 above the limit: wait 29, warn of 1, wait 1. Alert
      // 0: one wait of 30 with no warning.
      if (FAlertInterval > 0) {
        std::int64_t beforeLastMinute = FSessionLimit - 1;
        if (FAlertInterval <= FSessionLimit) {
          go = Wait(FSessionLimit - FAlertInterval, AStop);
          if (go) {
            Notify(FAlertInterval * 60, 0, session);
            Warn(FAlertInterval, session);
          }
          beforeLastMinute = FAlertInterval >= 2 ? FAlertInterval - 1 : 1;
        }
        remaining = beforeLastMinute;
        if (go && FAlertInterval > 1) {
          go = Wait(beforeLastMinute, AStop);
          if (go) {
            Notify(60, 0, session);
            Warn(1, session);
          }
          remaining = 1;
        }
      }
      if (go && Wait(remaining, AStop)) {
        TLogger::Info(fmt::format("Session limit thread initiate logout for session with id {}", session));
        if (FContext.LogoffSession && !FContext.LogoffSession(session)) {
          TLogger::Warning(fmt::format("Session limit: session {} could not be logged off", session));
        }
      }
    }
  } catch (const std::exception& e) {
    TLogger::Warning(std::string("Session limit thread failed ") + e.what());
  }
  // The notifier is closed on every way out, a stop or an exception included.
  FNotifier.reset();
  TLogger::Fine("Session limit thread end working");
  std::lock_guard lock(FLock);
  // FFinished is set last, so Running stays true until the notifier is closed.
  FFinished = true;
}

TSessionLimitManager::TSessionLimitManager(TSessionLimitContext AContext) : FContext(std::move(AContext)) {}

TSessionLimitManager::~TSessionLimitManager() { StopSessionLimitThread(); }

void TSessionLimitManager::StartSessionLimitThread(int ASessionLimit, int AnAlertInterval, const std::string& AHostname,
                                                   bool AHideTimer, std::optional<std::uint32_t> ASessionId) {
  std::lock_guard serial(FStartStopLock);
  // The old countdown is joined before the session is looked up, so two countdowns never run at
  // once.
  EndThread();
  // A session of nullopt is filled from CurrentSession; if there is still none, the thread logs
  // and ends without counting down.
  if (!ASessionId && FContext.CurrentSession) ASessionId = FContext.CurrentSession();
  auto thread = std::make_unique<TSessionLimitThread>(FContext, ASessionLimit, AnAlertInterval, AHostname, AHideTimer,
                                                      ASessionId);
  std::lock_guard lock(FLock);
  FThread = std::move(thread);
  FThread->Start();
}

void TSessionLimitManager::StopSessionLimitThread() {
  std::lock_guard serial(FStartStopLock);
  EndThread();
}

void TSessionLimitManager::EndThread() {
  std::unique_ptr<TSessionLimitThread> thread;
  {
    std::lock_guard lock(FLock);
    // The pointer is taken out under FLock and joined outside it, so Running is not held up by a
    // join.
    thread = std::move(FThread);
  }
  if (!thread) return;
  try {
    // Told to stop, woken, and joined: nothing of it follows.
    thread->ThreadTerminate();
    // Resetting runs the thread's destructor, which joins it.
    thread.reset();
  } catch (const std::exception& e) {
    TLogger::Warning(std::string("Stop session limit thread exception - ") + e.what());
  }
}

void TSessionLimitManager::StopForSession(std::uint32_t ASessionId) {
  std::lock_guard serial(FStartStopLock);
  {
    std::lock_guard lock(FLock);
    // Only a countdown of that very session is ended; any other keeps running.
    if (!FThread || FThread->SessionId() != ASessionId) return;
  }
  EndThread();
}

bool TSessionLimitManager::Running() const {
  std::lock_guard lock(FLock);
  // A countdown that ended by itself reads as not running, although it is kept until the next
  // start or stop.
  return FThread && !FThread->Finished();
}

}  // namespace kestrum
