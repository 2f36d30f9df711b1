// The connector's watch over the UI modules it started: restarts, locks sent
// again until they are acknowledged and held, the count of lost locks, and the
// sessions that stay without a lock screen that holds.
#include <fmt/format.h>
#include <pugixml.hpp>

#include <algorithm>
#include <set>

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

// What the answer to a lock push says of cover and grabs; nothing when it does
// not say (an answer that is no lock answer counts as acknowledged all the same).
std::optional<bool> AnswerHolds(const TBytes& AAnswer) {
  // Any parse failure or other exception yields nullopt, which NoteLockPushed reads through
  // value_or(true) as holding, so a malformed answer to an acknowledged push still marks the lock
  // held.
  try {
    pugi::xml_document document;
    const pugi::xml_node root = locallink::ParseLinkXml(std::string(AAnswer.begin(), AAnswer.end()), document);
    const pugi::xml_attribute result = root.attribute("result");
    // No result attribute means the answer says nothing of cover and grabs.
    if (!result) return std::nullopt;
    // pugixml's as_bool reads a value starting with 1, t, T, y or Y as true and anything else as
    // false.
    return result.as_bool();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// In single-session mode a negative id stands for the console session kept in FSessionId, so -1
// with console session 3 looks up 3; other ids are cast and looked up in FLaunches, the map of
// running UI modules, under FKeysLock.
bool TUIModuleConnector::UIModuleRuns(std::int64_t SessionId) const {
  const std::uint32_t session =
      SessionId < 0 && !FContext.SupportMultipleSessions ? FSessionId.load() : static_cast<std::uint32_t>(SessionId);
  std::lock_guard lock(FKeysLock);
  return FLaunches.count(session) > 0;
}

// Pending is the status pushed but not yet acknowledged; the result is nullopt when the session
// has no supervision record or nothing waits.
std::optional<TLockedStatus> TUIModuleConnector::UnacknowledgedLock(std::uint32_t SessionId) const {
  std::lock_guard lock(FKeysLock);
  const auto found = FSupervision.find(SessionId);
  return found == FSupervision.end() ? std::nullopt : found->second.Pending;
}

// Held counts only while a launch of the session is still recorded, so a Held flag left behind
// after EndLaunch erased the launch reads as not held.
bool TUIModuleConnector::LockHeld(std::uint32_t SessionId) const {
  std::lock_guard lock(FKeysLock);
  const auto found = FSupervision.find(SessionId);
  return found != FSupervision.end() && found->second.Held && FLaunches.count(SessionId) > 0;
}

// HandleEnd reads this session-wide flag next to the per-launch Reached to choose between an
// immediate and a postponed restart.
bool TUIModuleConnector::LockScreenReached(std::uint32_t SessionId) const {
  std::lock_guard lock(FKeysLock);
  const auto found = FSupervision.find(SessionId);
  return found != FSupervision.end() && found->second.Reached;
}

// Picks the status a lock screen must hold. A non-unlocked status from the LockedStatus callback
// wins; else a pending push; else, only when no callback is set, the last acknowledged push.
// Example: the callback says lsUnlocked and Pending holds a locked status, so that status is
// returned; with nothing pending the result is nullopt. The callback runs before FKeysLock is
// taken.
std::optional<TLockedStatus> TUIModuleConnector::StatusToHold(std::uint32_t SessionId) const {
  if (FContext.LockedStatus) {
    if (const TLockedStatus status = FContext.LockedStatus(SessionId); status != lsUnlocked) return status;
  }
  std::lock_guard lock(FKeysLock);
  const auto found = FSupervision.find(SessionId);
  if (found == FSupervision.end()) return std::nullopt;
  const auto& supervision = found->second;
  const auto status = supervision.Pending ? supervision.Pending : FContext.LockedStatus ? std::nullopt
                                                                                        : supervision.LastPushed;
  // An unlocked status needs no holder, so it reads as nothing to hold.
  if (!status || *status == lsUnlocked) return std::nullopt;
  return status;
}

// Resolves the session a lock command goes to. In single-session mode it is the console session,
// where 0 means none known. Otherwise it is the session AddressedSession finds by id or hostname,
// and nothing when there is no session registry.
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

// Whether a UI module should run in the session at all. In multi-session mode this holds while the
// registry still knows the session; in single-session mode it holds only for the console session
// once the application was started. HandleEnd, StartDue and WatchHolders skip sessions that fail
// this.
bool TUIModuleConnector::Wanted(std::uint32_t SessionId) const {
  if (FContext.SupportMultipleSessions) {
    return FContext.Sessions != nullptr && FContext.Sessions->GetUserSessionBySessionId(SessionId) != nullptr;
  }
  return FAppStarted.load() && FSessionId.load() == SessionId;
}

bool TUIModuleConnector::ShouldBeLocked(std::uint32_t SessionId) const { return StatusToHold(SessionId).has_value(); }

// The launch is copied out and erased under FKeysLock, so a later HandleEnd for its pid finds no
// entry and starts nothing. Unfollowing and killing happen after the lock is released.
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

// Drops everything kept for the session: its supervision record, any waiting notice and its count
// of lost locks.
void TUIModuleConnector::ForgetSession(std::uint32_t SessionId) {
  {
    std::lock_guard lock(FKeysLock);
    FSupervision.erase(SessionId);
    FNotices.erase(SessionId);
  }
  FTamper.Forget(SessionId);
}

// Records the outcome of one lock push under FKeysLock. It returns true only when a lost lock must
// be reported: the first acknowledged answer, since the lock last held, that says cover and grabs
// do not hold.
bool TUIModuleConnector::NoteLockPushed(std::uint32_t SessionId, TLockedStatus AStatus, bool AAcknowledged,
                                        bool ARetry, std::optional<bool> AHolds) {
  const auto now = TClock::now();
  std::lock_guard lock(FKeysLock);
  // operator[] creates the record on the first push to a session.
  auto& supervision = FSupervision[SessionId];
  supervision.LastTry = now;
  if (AAcknowledged) {
    supervision.LastPushed = AStatus;
    // An older status acknowledged late leaves a newer one pending.
    if (supervision.Pending && *supervision.Pending == AStatus) supervision.Pending.reset();
    // An unlocked status needs nothing held. With a newer status still pending, this answer says
    // nothing about that one, so Held stays as it was.
    if (AStatus == lsUnlocked || supervision.Pending) return false;
    // Only a locked screen's answer says whether cover and grabs hold; one that
    // says nothing (an older StationDesk) is taken at its word.
    if (AHolds.value_or(true)) {
      supervision.Held = true;
      // Cleared so that the next answer saying it does not hold is reported again.
      supervision.NotHeldCounted = false;
      supervision.Trouble.clear();
      return false;
    }
    supervision.Held = false;
    supervision.Trouble = "its lock screen answers that cover and grabs do not hold";
    // Counted once until it holds again; the stretch without a holder does the rest.
    if (supervision.NotHeldCounted) return false;
    supervision.NotHeldCounted = true;
    return true;
  }
  // A retry that failed changes nothing: a newer status may be pending by now.
  if (ARetry) return false;
  // A first push that was not acknowledged makes its status pending. PendingSince is kept when the
  // same status is pushed again, so LockAckBound in RetryLocks counts from the first try; a
  // different status restarts the count.
  supervision.Held = false;
  if (!supervision.Pending || *supervision.Pending != AStatus) {
    supervision.Pending = AStatus;
    supervision.PendingSince = now;
  }
  return false;
}

// Sends the status to the session's UI module and waits for its answer at most AReadTimeout. The
// answer is parsed only when the command was acknowledged, and a reported lost lock goes through
// LockLost.
void TUIModuleConnector::PushLock(std::uint32_t SessionId, TLockedStatus AStatus, bool ARetry,
                                  std::optional<std::chrono::milliseconds> AReadTimeout) {
  const std::string text = locallink::SetLockStatusCommand(AStatus, locallink::NewMessageKey());
  TBytes answer;
  const bool acknowledged = PostCommand(text, &answer, true, static_cast<int>(SessionId), "", AReadTimeout);
  const std::optional<bool> holds = acknowledged ? AnswerHolds(answer) : std::nullopt;
  if (NoteLockPushed(SessionId, AStatus, acknowledged, ARetry, holds)) {
    LockLost(SessionId, fmt::format("The lock screen of session {} answers that its cover and grabs do not hold the "
                                    "lock status {}",
                                    SessionId, LockedStatusName(AStatus)));
  }
}

// Pushes a status on behalf of the service. The target session is resolved first so the outcome
// can be recorded; with no resolvable target the command is still posted but nothing is recorded.
// This push never counts as a retry, so a failure leaves the status pending for RetryLocks.
bool TUIModuleConnector::DoCommandSetLocked(TLockedStatus Locked, const std::string& Hostname, int SessionId) {
  const std::string text = locallink::SetLockStatusCommand(Locked, locallink::NewMessageKey());
  TLogger::Finer("Send lock status to UI module by command :" + text);
  const auto target = TargetSession(SessionId, Hostname);
  TBytes answer;
  const bool acknowledged = PostCommand(text, &answer, true, SessionId, Hostname);
  if (target && NoteLockPushed(*target, Locked, acknowledged, false, acknowledged ? AnswerHolds(answer) : std::nullopt)) {
    LockLost(*target, fmt::format("The lock screen of session {} answers that its cover and grabs do not hold the "
                                  "lock status {}",
                                  *target, LockedStatusName(Locked)));
  }
  if (!acknowledged && target) {
    TLogger::Info(fmt::format("The UI module of session {} did not acknowledge the lock status {}; it is sent again",
                              *target, LockedStatusName(Locked)));
  }
  // A new status may need its holder at once.
  WakeSupervisor();
  return acknowledged;
}

// Every lost lock is logged and written to the event log. Only when FTamper.LockLost returns true
// is the Tampered callback called, with a reason saying the lock was lost more than
// TamperLimits.Allowed times within TamperLimits.Window.
void TUIModuleConnector::LockLost(std::uint32_t SessionId, const std::string& AText) {
  TLogger::Warning(AText);
  ReportToEventLog(AText);
  if (!FTamper.LockLost(SessionId)) return;
  const std::string reason =
      fmt::format("{}: the lock of session {} was lost more than {} times within {} s", AText, SessionId,
                  FContext.TamperLimits.Allowed,
                  std::chrono::duration_cast<std::chrono::seconds>(FContext.TamperLimits.Window).count());
  if (FContext.Tampered) FContext.Tampered(SessionId, reason);
}

// FRoundDue is set under FShutdownLock so that the wait predicate in Supervise sees it even when
// the notify comes before the wait starts. The next round then runs at once instead of after up to
// kRound.
void TUIModuleConnector::WakeSupervisor() {
  {
    std::lock_guard lock(FShutdownLock);
    FRoundDue = true;
  }
  FShutdownSignal.notify_all();
}

// Queues the end of a UI module process for the supervisor thread; ends reported after shutdown
// are dropped.
void TUIModuleConnector::Ended(std::uint32_t SessionId, int APid) {
  {
    std::lock_guard lock(FShutdownLock);
    if (FShutdown) return;
    FEnded.emplace_back(SessionId, APid);
  }
  FShutdownSignal.notify_all();
}

// Runs supervision rounds until shutdown. Each round starts when woken or after at most kRound
// (200 ms) and swaps the queued ends out, so they are handled without FShutdownLock. It then
// handles ends, delivers notices, retries locks, starts postponed modules and watches holders, in
// that order. An exception ends only that round.
void TUIModuleConnector::Supervise() {
  for (;;) {
    std::deque<std::pair<std::uint32_t, int>> ended;
    {
      std::unique_lock lock(FShutdownLock);
      FShutdownSignal.wait_for(lock, kRound, [this] { return FShutdown || !FEnded.empty() || FRoundDue; });
      if (FShutdown) return;
      ended.swap(FEnded);
      FRoundDue = false;
    }
    try {
      for (const auto& [session, pid] : ended) HandleEnd(session, pid);
      DeliverNotices();
      RetryLocks();
      StartDue();
      WatchHolders();
    } catch (const std::exception& e) {
      TLogger::Warning(std::string("UI module supervision: ") + e.what());
    }
  }
}

// Handles the end of one UI module process reported through Ended.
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
    // The record may not exist yet; operator[] creates it so Trouble can say why nothing holds.
    auto& supervision = FSupervision[SessionId];
    sessionReached = supervision.Reached;
    supervision.Held = false;
    supervision.Trouble = fmt::format("its lock screen (pid {}) ended", APid);
  }
  // A session no longer wanted gets no new UI module.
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
  // The lost lock is counted only for a session whose lock screen had reached the service and that
  // should still be locked.
  if (!sessionReached || !locked) return;
  LockLost(SessionId,
           fmt::format("The lock screen of session {} (pid {}) ended while the session is locked; it is started again",
                       SessionId, APid));
}

// A lost lock reported by the UI module itself counts toward tampering only while the session
// should be locked; otherwise it is only logged.
void TUIModuleConnector::LockLostByUIModule(std::uint32_t SessionId, const std::string& AReason) {
  if (!ShouldBeLocked(SessionId)) {
    TLogger::Info(fmt::format("The lock screen of session {} reports a lost lock while the session is not locked: {}",
                              SessionId, AReason));
    return;
  }
  LockLost(SessionId, fmt::format("The lock screen of session {} lost its lock: {}", SessionId, AReason));
}

// Schedules a restart after a pause instead of at once. The first pause is StartPauses.First and
// each later one comes from NextBackOffPause. A session that should be locked gets
// LockedStartPause instead, raised to at least 1 ms, because StartDue treats a NextPause of 0 as
// no start scheduled.
void TUIModuleConnector::PostponeStart(std::uint32_t SessionId, const std::string& AWhy) {
  std::chrono::milliseconds pause{0};
  bool tell = false;
  // A screen that should be locked is open meanwhile: no growing pauses for it.
  const bool locked = ShouldBeLocked(SessionId);
  {
    std::lock_guard lock(FKeysLock);
    auto& supervision = FSupervision[SessionId];
    supervision.NextPause = supervision.NextPause.count() == 0
                                ? FContext.StartPauses.First
                                : NextBackOffPause(supervision.NextPause, FContext.StartPauses);
    if (locked) supervision.NextPause = std::max(FContext.LockedStartPause, std::chrono::milliseconds(1));
    supervision.NextStart = TClock::now() + supervision.NextPause;
    supervision.Trouble = AWhy;
    pause = supervision.NextPause;
    // The warning and the event-log entry come only while ToldNotReaching is unset; later
    // postponements log at Fine.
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

// For each supervised session with a running UI module, decides whether to send the lock status
// again or to end the module, and does either only after releasing FKeysLock.
void TUIModuleConnector::RetryLocks() {
  struct TDue {
    std::uint32_t Session;
    TLockedStatus Status;
    bool Overdue;
    TLaunch Launch;
    bool Retry;
  };
  // Locked screens whose lock screen has not said that it holds: asked again.
  std::vector<std::pair<std::uint32_t, TLockedStatus>> unconfirmed;
  {
    std::vector<std::uint32_t> sessions;
    {
      // First phase: collect sessions whose running module reached the service but neither holds
      // nor has a push pending. StatusToHold takes FKeysLock itself, so it is asked for them only
      // after the lock is released.
      std::lock_guard lock(FKeysLock);
      for (const auto& [session, supervision] : FSupervision) {
        const auto launch = FLaunches.find(session);
        if (!supervision.Pending && !supervision.Held && launch != FLaunches.end() && launch->second.Reached) {
          sessions.push_back(session);
        }
      }
    }
    for (const std::uint32_t session : sessions) {
      if (const auto status = StatusToHold(session)) unconfirmed.emplace_back(session, *status);
    }
  }
  std::vector<TDue> due;
  const auto now = TClock::now();
  {
    std::lock_guard lock(FKeysLock);
    for (auto& [session, supervision] : FSupervision) {
      const auto launch = FLaunches.find(session);
      // None runs: the next one asks for the status and gets this one sent.
      if (launch == FLaunches.end() || now - supervision.LastTry < FContext.LockRetryPause) continue;
      // With no push pending, only a session found unconfirmed in the first phase and still not
      // held is asked again. It is a plain push that does not count as a retry, so a failure makes
      // its status pending.
      if (!supervision.Pending) {
        const auto found = std::find_if(unconfirmed.begin(), unconfirmed.end(),
                                        [id = session](const auto& AItem) { return AItem.first == id; });
        if (found == unconfirmed.end() || supervision.Held) continue;
        supervision.LastTry = now;
        due.push_back({session, found->second, false, launch->second, false});
        continue;
      }
      // A push pending for LockAckBound or longer is overdue: its module is ended instead of asked
      // again, and PendingSince restarts so the next bound counts from now.
      const bool overdue = now - supervision.PendingSince >= FContext.LockAckBound;
      supervision.LastTry = now;
      if (overdue) supervision.PendingSince = now;
      due.push_back({session, *supervision.Pending, overdue, launch->second, true});
    }
  }
  // Kills and pushes run outside FKeysLock, since PushLock takes it again through NoteLockPushed.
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
    // A short wait: a StationDesk that does not answer must not hold up the
    // restarts of the others.
    PushLock(item.Session, item.Status, item.Retry, FContext.LockRetryPause * 2);
  }
}

// Tells FHolders, for each supervised session, whether a lock screen should hold the lock and
// whether one does. When FHolders.Look returns true, the stretch without a holder has reached
// FHolders.Bound() and is reported.
void TUIModuleConnector::WatchHolders() {
  struct TLook {
    std::uint32_t Session;
    bool Attempted;
    bool Held;
    bool AwaitingDisplay;
    std::string Trouble;
  };
  std::vector<TLook> looks;
  {
    std::lock_guard lock(FKeysLock);
    // Snapshot under FKeysLock; Wanted and ShouldBeLocked take locks of their own, so they are
    // asked afterwards. Held counts only while a module runs.
    for (const auto& [session, supervision] : FSupervision) {
      const bool running = FLaunches.count(session) > 0;
      std::string trouble = supervision.Trouble;
      if (trouble.empty()) {
        // Without a recorded Trouble, the reason depends on whether a module runs.
        trouble = running ? "its lock screen has not said that it holds the lock" : "no lock screen runs";
      }
      looks.push_back({session, supervision.Attempted, supervision.Held && running,
                       FAwaitingDisplay.count(session) > 0, std::move(trouble)});
    }
  }
  const auto now = TClock::now();
  std::set<std::uint32_t> seen;
  for (const TLook& look : looks) {
    seen.insert(look.Session);
    // A session that has no lock screen of ours (never started one, or its user
    // is gone) and one waiting for its display need none.
    const bool needs = look.Attempted && !look.AwaitingDisplay && Wanted(look.Session) && ShouldBeLocked(look.Session);
    if (!FHolders.Look(look.Session, needs, look.Held, now)) continue;
    const std::string reason = fmt::format(
        "No lock screen has held the lock of session {} for {} s while it should be locked: {}", look.Session,
        std::chrono::duration_cast<std::chrono::seconds>(FHolders.Bound()).count(), look.Trouble);
    // The tamper action says it, once, with what it does about it.
    if (FContext.Tampered) {
      FContext.Tampered(look.Session, reason);
    } else {
      TLogger::Warning(reason);
    }
  }
  // Sessions no longer supervised drop out of FHolders.
  FHolders.KeepOnly(seen);
}

// Keeps one notice per session, replacing any earlier one, to be shown until AFor from now.
void TUIModuleConnector::ShowAfterStatus(std::uint32_t SessionId, const std::string& AMessage,
                                         const std::string& ATitle, std::chrono::milliseconds AFor) {
  {
    std::lock_guard lock(FKeysLock);
    // Due at once where a lock screen of the session reached the service (it may
    // have ended since: then the next one's status request finds it due).
    const auto found = FSupervision.find(SessionId);
    FNotices[SessionId] =
        TNotice{AMessage, ATitle, TClock::now() + AFor, found != FSupervision.end() && found->second.Reached};
  }
  WakeSupervisor();
}

// Drops expired notices with a log line and sends the due ones outside FKeysLock, each with a
// timeout of twice LockRetryPause.
void TUIModuleConnector::DeliverNotices() {
  std::vector<std::pair<std::uint32_t, TNotice>> due;
  const auto now = TClock::now();
  {
    std::lock_guard lock(FKeysLock);
    for (auto it = FNotices.begin(); it != FNotices.end();) {
      if (now >= it->second.Until) {
        TLogger::Info(fmt::format("The message for session {} was not shown: no lock screen of it reached the "
                                  "service in time",
                                  it->first));
        it = FNotices.erase(it);
        continue;
      }
      if (it->second.Due) due.emplace_back(it->first, it->second);
      ++it;
    }
  }
  for (const auto& [session, notice] : due) {
    const bool shown =
        PostCommand(locallink::SendMessageCommand(notice.Message, notice.Title, 0, ""), nullptr, true,
                    static_cast<int>(session), "", FContext.LockRetryPause * 2);
    if (!shown) continue;  // tried again next round, or after the next status request
    std::lock_guard lock(FKeysLock);
    // Erased only if it is still the same message; a notice replaced meanwhile by ShowAfterStatus
    // stays for the next round.
    if (const auto found = FNotices.find(session); found != FNotices.end() && found->second.Message == notice.Message) {
      FNotices.erase(found);
    }
  }
}

// Starts the UI modules whose postponed start has come. A NextPause above 0 marks a scheduled
// start, and a session that already runs a module is skipped. Wanted is asked after FKeysLock is
// released.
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
