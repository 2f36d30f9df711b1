// The connector's watch over the UI modules it started: restarts, locks sent
// again until they are acknowledged, and the count of lost locks.
#include <fmt/format.h>

#include "common/logger.h"
#include "common/logger_handlers.h"
#include "platform/platform.h"
#include "service/localserver/ui_module_connector.h"
#include "service/sessions/user_session.h"

namespace kestrum {

namespace {

using TClock = std::chrono::steady_clock;

// How often the supervisor looks at pending locks and postponed starts.
constexpr std::chrono::milliseconds kRound{200};

}  // namespace

bool TUIModuleConnector::UIModuleRuns(std::int64_t SessionId) const {
  const std::uint32_t session =
      SessionId < 0 && !FContext.SupportMultipleSessions ? FSessionId.load() : static_cast<std::uint32_t>(SessionId);
  std::lock_guard lock(FKeysLock);
  return FLaunches.count(session) > 0;
}

std::optional<TLockedStatus> TUIModuleConnector::UnacknowledgedLock(std::uint32_t SessionId) const {
  std::lock_guard lock(FKeysLock);
  const auto found = FSupervision.find(SessionId);
  return found == FSupervision.end() ? std::nullopt : found->second.Pending;
}

std::optional<std::uint32_t> TUIModuleConnector::TargetSession(int SessionId, const std::string& Hostname) const {
  if (!FContext.SupportMultipleSessions) {
    const std::uint32_t console = FSessionId.load();
    return console != 0 ? std::optional<std::uint32_t>(console) : std::nullopt;
  }
  if (FContext.Sessions == nullptr) return std::nullopt;
  const TUserSessionPtr session = AddressedSession(SessionId, Hostname);
  if (!session) return std::nullopt;
  return session->SessionId();
}

bool TUIModuleConnector::Wanted(std::uint32_t SessionId) const {
  if (FContext.SupportMultipleSessions) {
    return FContext.Sessions != nullptr && FContext.Sessions->GetUserSessionBySessionId(SessionId) != nullptr;
  }
  return FAppStarted.load() && FSessionId.load() == SessionId;
}

bool TUIModuleConnector::ShouldBeLocked(std::uint32_t SessionId) const {
  if (FContext.LockedStatus && FContext.LockedStatus(SessionId) != lsUnlocked) return true;
  const auto pending = UnacknowledgedLock(SessionId);
  return pending && *pending != lsUnlocked;
}

void TUIModuleConnector::EndLaunch(std::uint32_t SessionId) {
  TLaunch launch;
  {
    std::lock_guard lock(FKeysLock);
    const auto found = FLaunches.find(SessionId);
    if (found == FLaunches.end()) return;
    launch = found->second;
    FLaunches.erase(found);
  }
  // No restart follows an end we cause.
  platform::Current().Processes().Unfollow(launch.Ticket);
  Kill(launch.Pid, launch.StartTime);
}

void TUIModuleConnector::ForgetSession(std::uint32_t SessionId) {
  {
    std::lock_guard lock(FKeysLock);
    FSupervision.erase(SessionId);
  }
  FTamper.Forget(SessionId);
}

void TUIModuleConnector::NoteLockPushed(std::uint32_t SessionId, TLockedStatus AStatus, bool AAcknowledged,
                                        bool ARetry) {
  const auto now = TClock::now();
  std::lock_guard lock(FKeysLock);
  auto& supervision = FSupervision[SessionId];
  supervision.LastTry = now;
  if (AAcknowledged) {
    // An older status acknowledged late leaves a newer one pending.
    if (supervision.Pending && *supervision.Pending == AStatus) supervision.Pending.reset();
    return;
  }
  // A retry that failed changes nothing: a newer status may be pending by now.
  if (ARetry) return;
  if (!supervision.Pending || *supervision.Pending != AStatus) {
    supervision.Pending = AStatus;
    supervision.PendingSince = now;
  }
}

bool TUIModuleConnector::DoCommandSetLocked(TLockedStatus Locked, const std::string& Hostname, int SessionId) {
  const std::string text = locallink::SetLockStatusCommand(Locked, locallink::NewMessageKey());
  TLogger::Finer("Send lock status to UI module by command :" + text);
  const auto target = TargetSession(SessionId, Hostname);
  const bool acknowledged = PostCommand(text, nullptr, true, SessionId, Hostname);
  if (target) NoteLockPushed(*target, Locked, acknowledged, false);
  if (!acknowledged && target) {
    TLogger::Info(fmt::format("The UI module of session {} did not acknowledge the lock status {}; it is sent again",
                              *target, LockedStatusName(Locked)));
  }
  return acknowledged;
}

void TUIModuleConnector::Ended(std::uint32_t SessionId, int APid) {
  {
    std::lock_guard lock(FShutdownLock);
    if (FShutdown) return;
    FEnded.emplace_back(SessionId, APid);
  }
  FShutdownSignal.notify_all();
}

void TUIModuleConnector::Supervise() {
  for (;;) {
    std::deque<std::pair<std::uint32_t, int>> ended;
    {
      std::unique_lock lock(FShutdownLock);
      FShutdownSignal.wait_for(lock, kRound, [this] { return FShutdown || !FEnded.empty(); });
      if (FShutdown) return;
      ended.swap(FEnded);
    }
    try {
      for (const auto& [session, pid] : ended) HandleEnd(session, pid);
      RetryLocks();
      StartDue();
    } catch (const std::exception& e) {
      TLogger::Warning(std::string("UI module supervision: ") + e.what());
    }
  }
}

void TUIModuleConnector::HandleEnd(std::uint32_t SessionId, int APid) {
  bool instanceReached = false;
  bool sessionReached = false;
  {
    std::lock_guard lock(FKeysLock);
    const auto found = FLaunches.find(SessionId);
    // Ended on purpose, or an older one.
    if (found == FLaunches.end() || found->second.Pid != APid) return;
    instanceReached = found->second.Reached;
    FLaunches.erase(found);
    sessionReached = FSupervision[SessionId].Reached;
  }
  if (!Wanted(SessionId)) return;
  const bool locked = ShouldBeLocked(SessionId);
  // A lock screen that worked, or a locked session's: back at once, before
  // anything else (the answer to tampering shows on it).
  if (instanceReached || (sessionReached && locked)) {
    StartApplication(SessionId);
  } else {
    PostponeStart(SessionId, fmt::format("The UI module of session {} (pid {}) ended before it reached the service",
                                         SessionId, APid));
  }
  if (!sessionReached || !locked) return;
  const std::string text =
      fmt::format("The lock screen of session {} (pid {}) ended while the session is locked", SessionId, APid);
  TLogger::Warning(text + "; it is started again");
  CountLoss(SessionId, text);
}

void TUIModuleConnector::LockLostByUIModule(std::uint32_t SessionId, const std::string& AReason) {
  if (!ShouldBeLocked(SessionId)) {
    TLogger::Info(fmt::format("The lock screen of session {} reports a lost lock while the session is not locked: {}",
                              SessionId, AReason));
    return;
  }
  const std::string text = fmt::format("The lock screen of session {} lost its lock: {}", SessionId, AReason);
  TLogger::Warning(text);
  ReportToEventLog(text);
  CountLoss(SessionId, text);
}

void TUIModuleConnector::CountLoss(std::uint32_t SessionId, const std::string& ALoss) {
  if (!FTamper.LockLost(SessionId)) return;
  const std::string reason =
      fmt::format("{}: the lock of session {} was lost more than {} times within {} s", ALoss, SessionId,
                  FContext.TamperLimits.Allowed,
                  std::chrono::duration_cast<std::chrono::seconds>(FContext.TamperLimits.Window).count());
  if (FContext.Tampered) FContext.Tampered(SessionId, reason);
}

void TUIModuleConnector::PostponeStart(std::uint32_t SessionId, const std::string& AWhy) {
  std::chrono::milliseconds pause{0};
  bool tell = false;
  {
    std::lock_guard lock(FKeysLock);
    auto& supervision = FSupervision[SessionId];
    supervision.NextPause = supervision.NextPause.count() == 0
                                ? FContext.StartPauses.First
                                : NextBackOffPause(supervision.NextPause, FContext.StartPauses);
    supervision.NextStart = TClock::now() + supervision.NextPause;
    pause = supervision.NextPause;
    tell = !supervision.ToldNotReaching;
    supervision.ToldNotReaching = true;
  }
  const std::string text = fmt::format("{}; it is started again in {} ms", AWhy, pause.count());
  if (!tell) {
    TLogger::Fine(text);
    return;
  }
  TLogger::Warning(text + " (and after growing pauses while it does not reach the service)");
  ReportToEventLog(AWhy + ". StationDesk is started again after growing pauses until it reaches the service.");
}

void TUIModuleConnector::RetryLocks() {
  struct TDue {
    std::uint32_t Session;
    TLockedStatus Status;
    bool Overdue;
    TLaunch Launch;
  };
  std::vector<TDue> due;
  const auto now = TClock::now();
  {
    std::lock_guard lock(FKeysLock);
    for (auto& [session, supervision] : FSupervision) {
      if (!supervision.Pending || now - supervision.LastTry < FContext.LockRetryPause) continue;
      const auto launch = FLaunches.find(session);
      // None runs: the next one asks for the status and gets this one sent.
      if (launch == FLaunches.end()) continue;
      const bool overdue = now - supervision.PendingSince >= FContext.LockAckBound;
      supervision.LastTry = now;
      if (overdue) supervision.PendingSince = now;
      due.push_back({session, *supervision.Pending, overdue, launch->second});
    }
  }
  for (const TDue& item : due) {
    if (item.Overdue) {
      TLogger::Warning(fmt::format(
          "The lock screen of session {} (pid {}) has not acknowledged the lock status {} within {} ms; it is ended "
          "and started again",
          item.Session, item.Launch.Pid, LockedStatusName(item.Status), FContext.LockAckBound.count()));
      // Its end is seen like any other: started again, and counted.
      Kill(item.Launch.Pid, item.Launch.StartTime);
      continue;
    }
    const std::string text = locallink::SetLockStatusCommand(item.Status, locallink::NewMessageKey());
    // A short wait: a StationDesk that does not answer must not hold up the
    // restarts of the others.
    const bool acknowledged =
        PostCommand(text, nullptr, true, static_cast<int>(item.Session), "", FContext.LockRetryPause * 2);
    NoteLockPushed(item.Session, item.Status, acknowledged, true);
  }
}

void TUIModuleConnector::StartDue() {
  std::vector<std::uint32_t> due;
  const auto now = TClock::now();
  {
    std::lock_guard lock(FKeysLock);
    for (const auto& [session, supervision] : FSupervision) {
      if (supervision.NextPause.count() > 0 && now >= supervision.NextStart && FLaunches.count(session) == 0) {
        due.push_back(session);
      }
    }
  }
  for (const std::uint32_t session : due) {
    if (Wanted(session)) StartApplication(session);
  }
}

}  // namespace kestrum
