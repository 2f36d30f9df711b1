#pragma once
// The exec guard in front of the monitor: the platform holds every start of a
// program on the watched filesystems, the decision answers by the monitor's
// rule, and refusals are reported here, after the kernel has its answer: logged,
// and the monitor's message shown to the user (once per session and program a
// minute, so a loop of refused starts floods nobody). The server hears nothing
// of it, as when the monitor stops a process at its first sighting.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "platform/exec_guard.h"
#include "service/appcontrol/exec_guard_decision.h"

namespace kestrum {

struct TExecGuardContext {
  platform::IExecGuard* Platform = nullptr;  // required; must outlive the guard
  TExecGuardDecisionContext Decision;
  platform::TExecGuardOptions Options;
  // The messenger (TMessenger::ShowMessage; must not block).
  std::function<void(const std::string& AText, const std::string& ATitle, std::int64_t ASessionId,
                     const std::string& AHostname)>
      ShowMessage;
  std::chrono::seconds MessagePause{60};
};

class TExecGuard {
 public:
  // Raises std::invalid_argument without a platform or the user-process rule.
  explicit TExecGuard(TExecGuardContext AContext);
  ~TExecGuard();
  TExecGuard(const TExecGuard&) = delete;
  TExecGuard& operator=(const TExecGuard&) = delete;

  // Starts guarding; false (with one warning, also in the system's journal) when
  // the platform cannot: the monitor then works alone, as before.
  bool Start();
  // Stops guarding and reporting.
  void Stop();
  bool Active() const { return FContext.Platform->Active(); }

  // The monitor's publication (TLicenseManagerContext::PublishSnapshot).
  void Publish(std::shared_ptr<const TAppControlSnapshot> ASnapshot) { FDecision.Publish(std::move(ASnapshot)); }

 private:
  struct TReport {
    platform::TExecAttempt Attempt;
    platform::TExecAnswer Answer;
    bool Late = false;
    std::string Why;
    std::string Note;  // a line of the platform's for the log, instead of an answer
  };

  void Answered(const platform::TExecAttempt& AnAttempt, const platform::TExecAnswer& AnAnswer, bool ALate,
                std::string_view AWhy);
  // Hands a report to the reporter thread (held only for the hand-over).
  void Enqueue(TReport AReport);
  void ReportLoop();
  void Carry(const TReport& AReport);
  // False when the session was told of this program less than a pause ago.
  bool TimeToTell(std::uint32_t ASessionId, const std::string& APath);

  TExecGuardContext FContext;
  TExecGuardDecision FDecision;
  std::mutex FReportLock;
  std::condition_variable FReportWake;
  std::deque<TReport> FReports;
  bool FStopping = false;
  std::thread FReporter;
  std::map<std::pair<std::uint32_t, std::string>, std::chrono::steady_clock::time_point> FTold;  // the reporter's
};

}  // namespace kestrum
