#pragma once
// The exec guard over fanotify: a content-class group with FAN_OPEN_EXEC_PERM
// marks on whole filesystems (FAN_MARK_FILESYSTEM). One thread answers the
// kernel; attempts it cannot judge at once go to one worker, and an attempt
// still unanswered at its deadline is allowed by the answering thread. The mount
// table is watched, so that a filesystem mounted later is marked too. When the
// group is closed (the service stopped or died) the kernel lets every waiting
// execution through.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/exec_guard.h"
#include "platform/linux/proc_census.h"

namespace kestrum::platform {

class TLinuxExecGuard final : public IExecGuard {
 public:
  // ASessions: the census's look-up of sessions, so an attempt is placed in the
  // session the census would give its process.
  explicit TLinuxExecGuard(TCensusSessions ASessions);
  ~TLinuxExecGuard() override;
  TLinuxExecGuard(const TLinuxExecGuard&) = delete;
  TLinuxExecGuard& operator=(const TLinuxExecGuard&) = delete;

  TExecGuardStart Start(const TExecGuardOptions& AOptions, TExecGuardHandlers AHandlers) override;
  void Stop() override;
  bool Active() const override { return FActive.load(); }

 private:
  // An attempt handed to the worker; whoever claims it first answers it and
  // closes its descriptor.
  struct TPending {
    int Fd = -1;
    TExecAttempt Attempt;
    std::chrono::steady_clock::time_point Deadline;
    std::atomic<bool> Claimed{false};
    bool Claim() { return !Claimed.exchange(true); }
  };

  void Answer();
  void Work();
  void ReadEvents();
  void Handle(int AFd, pid_t APid);
  TExecAttempt Describe(int AFd, pid_t APid) const;
  void Respond(int AFd, TExecVerdict AVerdict) const;
  void Report(const TExecAttempt& AAttempt, const TExecAnswer& AnAnswer, bool ALate, std::string_view AWhy) const;
  void Note(std::string_view ALine) const;
  // Marks the wanted filesystems not marked yet; the number of marks that failed
  // with EINVAL and the number that succeeded, for the first look.
  void MarkMounts(int& AUnsupported, int& AMarked);
  void ExpirePending();
  int PollTimeoutMs() const;
  void CloseAll();

  TCensusSessions FSessions;
  TExecGuardOptions FOptions;
  TExecGuardHandlers FHandlers;
  std::atomic<bool> FActive{false};
  int FGroup = -1;
  int FMountTable = -1;
  int FStopEvent = -1;
  int FProc = -1;
  std::set<std::uint64_t> FMarked;  // devices; the answering thread's (and Start's before it runs)
  std::vector<std::shared_ptr<TPending>> FWaiting;  // the answering thread's own
  std::mutex FQueueLock;  // held only to hand over or take one attempt
  std::condition_variable FQueueWake;
  std::deque<std::shared_ptr<TPending>> FQueue;
  bool FStopping = false;  // under FQueueLock
  std::thread FAnswerer;
  std::thread FWorker;
};

}  // namespace kestrum::platform
