/*
 * Connects the platform's exec guard to the decision object and carries the consequences of each
 * answer away from the answering thread. Start hands the platform handlers: Judge and Decide go
 * straight to FDecision, while Answered and Note only queue a report. A single reporter thread
 * empties that bounded queue, logs each report and shows the user a message about a refusal.
 * Messages are limited to one per session and path within MessagePause. Stop stops the platform,
 * then ends the reporter once the queue is empty; the destructor calls it.
 */
#include "service/appcontrol/exec_guard.h"

#include <fmt/format.h>

#include <stdexcept>

#include "common/logger.h"
#include "common/logger_handlers.h"
#include "service/appcontrol/license_manager_thread.h"

namespace kestrum {

namespace {
// Reports wait at most this many; a flood beyond it is not worth a backlog.
constexpr std::size_t kReportBacklog = 1000;
}  // namespace

TExecGuard::TExecGuard(TExecGuardContext AContext)
    : FContext(std::move(AContext)), FDecision(FContext.Decision) {
  if (FContext.Platform == nullptr) throw std::invalid_argument("TExecGuard needs the platform's exec guard");
}

TExecGuard::~TExecGuard() { Stop(); }

bool TExecGuard::Start() {
  {
    std::lock_guard lock(FReportLock);
    // FStopping is cleared so that Start works again after a Stop; the reporter is started only if
    // no thread is running yet.
    FStopping = false;
  }
  if (!FReporter.joinable()) FReporter = std::thread([this] { ReportLoop(); });
  platform::TExecGuardHandlers handlers;
  handlers.Judge = [this](const platform::TExecAttempt& AnAttempt) { return FDecision.Judge(AnAttempt); };
  handlers.Decide = [this](const platform::TExecAttempt& AnAttempt) { return FDecision.Decide(AnAttempt); };
  handlers.Answered = [this](const platform::TExecAttempt& AnAttempt, const platform::TExecAnswer& AnAnswer,
                             bool ALate, std::string_view AWhy) { Answered(AnAttempt, AnAnswer, ALate, AWhy); };
  // Notes come from the answering thread too (a filesystem mounted later): the reporter logs them.
  handlers.Note = [this](std::string_view ALine) {
    TReport note;
    note.Note = std::string(ALine);
    Enqueue(std::move(note));
  };
  // The handlers capture this, so the platform must stop calling them before the object is
  // destroyed; Stop, called by the destructor, does that first.
  const platform::TExecGuardStart start = FContext.Platform->Start(FContext.Options, std::move(handlers));
  if (start.Kind == platform::TExecGuardStart::TKind::Active) {
    TLogger::Info("The exec guard answers every start of a program");
    return true;
  }
  // When the guard is not active, the reporter thread still runs and the call returns false after
  // warning both logs.
  const std::string warning =
      "The exec guard is off (" + start.Reason + "): forbidden programs are stopped by the monitor's round alone";
  TLogger::Warning(warning);
  ReportToEventLog(warning);
  return false;
}

void TExecGuard::Stop() {
  // The platform is stopped before the reporter is told to end, so reports queued until then are
  // still drained by ReportLoop.
  FContext.Platform->Stop();
  {
    std::lock_guard lock(FReportLock);
    FStopping = true;
  }
  FReportWake.notify_all();
  if (FReporter.joinable()) FReporter.join();
}

void TExecGuard::Answered(const platform::TExecAttempt& AnAttempt, const platform::TExecAnswer& AnAnswer, bool ALate,
                          std::string_view AWhy) {
  Enqueue({AnAttempt, AnAnswer, ALate, std::string(AWhy), {}});
}

void TExecGuard::Enqueue(TReport AReport) {
  {
    std::lock_guard lock(FReportLock);
    // Once 1000 reports are waiting, further reports are dropped without any notice.
    if (FReports.size() >= kReportBacklog) return;
    FReports.push_back(std::move(AReport));
  }
  FReportWake.notify_one();
}

void TExecGuard::ReportLoop() {
  for (;;) {
    TReport report;
    {
      std::unique_lock lock(FReportLock);
      // Returns only when stopping is requested and the queue is empty, so the backlog is carried
      // out before the thread ends.
      FReportWake.wait(lock, [this] { return FStopping || !FReports.empty(); });
      if (FReports.empty()) return;
      report = std::move(FReports.front());
      FReports.pop_front();
    }
    try {
      // Carry runs outside the lock, so a slow message never holds up Enqueue on the answering
      // thread.
      Carry(report);
    } catch (const std::exception& e) {
      TLogger::Throwing(std::string("Error in the exec guard's report ") + e.what());
    }
  }
}

void TExecGuard::Carry(const TReport& AReport) {
  if (!AReport.Note.empty()) {
    TLogger::Info(AReport.Note);
    return;
  }
  const platform::TExecAttempt& attempt = AReport.Attempt;
  // Every verdict other than Deny is logged as let through, with its reason.
  if (AReport.Answer.Verdict != platform::TExecVerdict::Deny) {
    TLogger::Info(fmt::format("The start of {} by process {} (uid {}, session {}) was let through: {}", attempt.Path,
                              attempt.Pid, attempt.Uid, attempt.SessionId, AReport.Why));
    return;
  }
  TLogger::Info(fmt::format("The start of {} by process {} (uid {}, session {}) was refused", attempt.Path,
                            attempt.Pid, attempt.Uid, attempt.SessionId));
  // TimeToTell is called only here, on the reporter thread, so FTold needs no lock.
  if (!FContext.ShowMessage || !TimeToTell(attempt.SessionId, attempt.Path)) return;
  std::string hostname;
  // The hostname comes from the current snapshot's scope of the session; it stays empty for the
  // console or before any snapshot is published.
  if (const auto snapshot = FDecision.Snapshot()) {
    if (const TScopeLists* lists = snapshot->ScopeOf(attempt.SessionId)) hostname = lists->Hostname;
  }
  FContext.ShowMessage(AReport.Answer.Report, TLicenseManagerThread::kMessageTitle, attempt.SessionId, hostname);
}

bool TExecGuard::TimeToTell(std::uint32_t ASessionId, const std::string& APath) {
  const auto now = std::chrono::steady_clock::now();
  // Entries older than MessagePause are removed on each call, and emplace fails for a pair already
  // present. Example: with a 60 s pause, a refusal at 0 s is told, one at 30 s is not, and one at
  // 61 s is told again.
  std::erase_if(FTold, [&](const auto& AEntry) { return now - AEntry.second >= FContext.MessagePause; });
  return FTold.emplace(std::make_pair(ASessionId, APath), now).second;
}

}  // namespace kestrum
