/*
 * Runs the attempt on a jthread, sleeping between tries on a condition variable that only the stop
 * token wakes, with the pause doubling up to the longest. FDone, guarded by FLock, is set when the
 * loop ends by success or by stop.
 */
#include "service/localserver/back_off_retry.h"

#include <algorithm>
#include <exception>
#include <string>

#include "common/logger.h"

namespace kestrum {

std::chrono::milliseconds NextBackOffPause(std::chrono::milliseconds APause, const TBackOffPauses& APauses) {
  // With First 1000 ms and Longest 60000 ms the pauses go 1000, 2000, 4000 … 32000, then 60000 for
  // every later one. A zero pause becomes 2 ms.
  const auto doubled = std::max(APause, std::chrono::milliseconds(1)) * 2;
  return std::min(doubled, std::max(APauses.Longest, std::chrono::milliseconds(1)));
}

TBackOffRetry::TBackOffRetry(TBackOffPauses APauses, TAttempt AAttempt)
    : FPauses(APauses), FAttempt(std::move(AAttempt)), FThread([this](std::stop_token AStop) { Execute(AStop); }) {}

TBackOffRetry::~TBackOffRetry() { Stop(); }

void TBackOffRetry::Stop() {
  FThread.request_stop();
  if (FThread.joinable()) FThread.join();
}

bool TBackOffRetry::Running() const {
  std::lock_guard lock(FLock);
  return !FDone;
}

void TBackOffRetry::Execute(std::stop_token AStop) {
  auto pause = std::min(FPauses.First, FPauses.Longest);
  for (int attempt = 1;; ++attempt) {
    {
      std::unique_lock lock(FLock);
      // Nothing but a stop ends the pause early.
      FWake.wait_for(lock, AStop, pause, [] { return false; });
      if (AStop.stop_requested()) break;
    }
    // The next pause is computed before the attempt so that the attempt can be told it. A thrown
    // exception counts as a failure.
    pause = NextBackOffPause(pause, FPauses);
    bool succeeded = false;
    try {
      succeeded = FAttempt(attempt, pause);
    } catch (const std::exception& e) {
      TLogger::Warning(std::string("A retried attempt failed - ") + e.what());
    }
    if (succeeded) break;
  }
  std::lock_guard lock(FLock);
  FDone = true;
}

}  // namespace kestrum
