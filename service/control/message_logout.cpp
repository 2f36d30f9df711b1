/*
 * Each message logout runs on its own jthread, held in a TJob in FJobs, and FLock guards both the
 * armed flag FFlag and that list. DoMessageLogout disarms, takes the screen's session at that
 * moment and starts a job. Run shows the message, retrying while the message cannot be shown,
 * waits out the rest of Delay and logs off only if no stop came. Logout stops the jobs of its
 * session, and Stop stops and joins all of them. Ended jobs stay in the list until the next
 * DoMessageLogout takes them out.
 */
#include "service/control/message_logout.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "common/logger.h"
#include "common/stoppable_wait.h"

namespace kestrum {

TMessageLogoutManager::TMessageLogoutManager(TMessageLogoutContext AContext, std::string AHostname)
    : FContext(std::move(AContext)), FHostname(std::move(AHostname)) {}

TMessageLogoutManager::~TMessageLogoutManager() { Stop(); }

bool TMessageLogoutManager::DoMessageLogout(const std::string& AMessage) {
  // done is declared before the lock, so it is destroyed after the lock is released and the ended
  // threads are joined outside FLock, which a finishing job takes to set Done.
  const std::list<TJob> done = TakeDone();
  std::lock_guard lock(FLock);
  if (!FFlag) {
    TLogger::Info("Overlapping message logout!");
    return false;
  }
  const std::optional<std::uint32_t> session = FContext.CurrentSession ? FContext.CurrentSession() : std::nullopt;
  if (!session) {
    TLogger::Info("Message logout: nobody is logged in" + (FHostname.empty() ? "" : " on " + FHostname));
    return false;
  }
  FFlag = false;
  TLogger::Info(fmt::format("Message logout of session {} in {} ms", *session, FContext.Delay.count()));
  // A std::list keeps the job's address fixed while other jobs are added or spliced out, which the
  // thread relies on through &job.
  TJob& job = FJobs.emplace_back();
  job.SessionId = *session;
  job.Thread = std::jthread([this, &job, AMessage](std::stop_token stop) { Run(job, AMessage, stop); });
  return true;
}

void TMessageLogoutManager::Run(TJob& AJob, const std::string& AMessage, std::stop_token AStop) {
  try {
    const auto wait = [&](std::chrono::milliseconds ADelay) {
      return FContext.Wait ? FContext.Wait(ADelay, AStop) : WaitUnlessStopped(ADelay, AStop);
    };
    // An empty ShowMessage counts as shown, so only the pause and the logoff follow.
    bool shown = !FContext.ShowMessage || FContext.ShowMessage(AMessage, AJob.SessionId, FHostname);
    std::chrono::milliseconds left = FContext.Delay;
    bool elapsed = true;
    while (!shown && left > std::chrono::milliseconds::zero() && elapsed) {
      // With Delay 10000 ms and kShowRetry 500 ms there are at most 20 retries; a message shown
      // after three of them leaves 8500 ms, waited in one step below.
      const auto step = std::min(kShowRetry, left);
      elapsed = wait(step);
      left -= step;
      // No new try once a stop is requested, even when the wait reported the time as passed.
      if (elapsed && !AStop.stop_requested()) shown = FContext.ShowMessage(AMessage, AJob.SessionId, FHostname);
    }
    if (!shown) TLogger::Info(fmt::format("Message logout: the message did not reach session {}", AJob.SessionId));
    if (elapsed && left > std::chrono::milliseconds::zero()) elapsed = wait(left);
    if (elapsed && !AStop.stop_requested()) {
      TLogger::Info(fmt::format("Message logout: session {} is logged off", AJob.SessionId));
      if (FContext.LogoffSession && !FContext.LogoffSession(AJob.SessionId)) {
        TLogger::Warning(fmt::format("Message logout: session {} could not be logged off", AJob.SessionId));
      }
    } else {
      TLogger::Info(fmt::format("Message logout of session {} ended before the logoff", AJob.SessionId));
    }
  } catch (const std::exception& e) {
    TLogger::Warning(std::string("Message logout failed ") + e.what());
  }
  {
    // Done is set under FLock and notified afterwards, so WaitIdle's check and TakeDone both see
    // it.
    std::lock_guard lock(FLock);
    AJob.Done = true;
  }
  FChanged.notify_all();
}

void TMessageLogoutManager::Login() {
  std::lock_guard lock(FLock);
  FFlag = true;
}

void TMessageLogoutManager::Logout(std::uint32_t ASessionId) {
  std::lock_guard lock(FLock);
  FFlag = false;
  for (TJob& job : FJobs) {
    // Only that session's jobs are stopped and none is joined here; their threads are joined when
    // TakeDone or Stop removes them.
    if (job.SessionId == ASessionId) job.Thread.request_stop();
  }
}

bool TMessageLogoutManager::Armed() const {
  std::lock_guard lock(FLock);
  return FFlag;
}

std::list<TMessageLogoutManager::TJob> TMessageLogoutManager::TakeDone() {
  std::list<TJob> done;
  std::lock_guard lock(FLock);
  for (auto it = FJobs.begin(); it != FJobs.end();) {
    // next is taken first because the splice moves it into done, where std::next would continue in
    // the other list.
    const auto next = std::next(it);
    if (it->Done) done.splice(done.end(), FJobs, it);
    it = next;
  }
  return done;
}

void TMessageLogoutManager::Stop() {
  std::list<TJob> jobs;
  {
    std::lock_guard lock(FLock);
    for (TJob& job : FJobs) job.Thread.request_stop();
    jobs.splice(jobs.end(), FJobs);
  }
  // Joined outside the lock: a job takes it as it ends.
  jobs.clear();
}

void TMessageLogoutManager::WaitIdle() {
  std::unique_lock lock(FLock);
  // Jobs that have ended but are still listed count as idle; an empty list returns at once.
  FChanged.wait(lock, [this] {
    for (const TJob& job : FJobs) {
      if (!job.Done) return false;
    }
    return true;
  });
}

}  // namespace kestrum
