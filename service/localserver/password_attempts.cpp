/*
 * Limits password checks per session. Begin counts each allowed attempt as a failure up front and
 * refuses while the pause for the failures so far is running. Succeeded erases the series, and
 * PauseAfter gives the pause length from the failure count alone.
 */
#include "service/localserver/password_attempts.h"

#include <algorithm>
#include <utility>

namespace kestrum {

TPasswordAttempts::TPasswordAttempts(TNow ANow) : FNow(std::move(ANow)) {
  if (!FNow) FNow = [] { return TClock::now(); };
}

TPasswordAttempts::TClock::duration TPasswordAttempts::PauseAfter(int AFailures) {
  if (AFailures < kFreeFailures) return TClock::duration::zero();
  // Past 2^6 seconds the longest pause holds; the shift never grows beyond that.
  const int doublings = std::min(AFailures - kFreeFailures, 6);
  const auto first = std::chrono::duration_cast<TClock::duration>(kFirstPause);
  // Example: 5 failures give 2 doublings, so 1 s times 4 is 4 s. 9 failures give 64 s, which the
  // min below cuts to 60 s.
  const TClock::duration pause = first * (TClock::rep{1} << doublings);
  return std::min(pause, std::chrono::duration_cast<TClock::duration>(kLongestPause));
}

TPasswordAttempts::TDecision TPasswordAttempts::Begin(std::uint32_t ASessionId) {
  const TClock::time_point now = FNow();
  std::lock_guard lock(FLock);
  // The first use of a session id creates an empty series with no failures.
  TSeries& series = FSeries[ASessionId];
  if (series.Failures >= kFreeFailures) {
    const TClock::time_point allowedFrom = series.LastFailure + PauseAfter(series.Failures);
    if (now < allowedFrom) return TDecision{false, allowedFrom - now};
  }
  ++series.Failures;
  series.LastFailure = now;
  return TDecision{true, {}};
}

void TPasswordAttempts::Succeeded(std::uint32_t ASessionId) {
  std::lock_guard lock(FLock);
  FSeries.erase(ASessionId);
}

}  // namespace kestrum
