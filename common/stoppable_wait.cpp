/*
 * Sleeps on a private condition variable that only a stop request wakes; the always-false
 * predicate ignores spurious wake-ups.
 */
#include "common/stoppable_wait.h"

#include <condition_variable>
#include <mutex>

namespace kestrum {

bool WaitUnlessStopped(std::chrono::milliseconds ADelay, std::stop_token AStop) {
  std::mutex lock;
  std::condition_variable_any woken;
  std::unique_lock guard(lock);
  woken.wait_for(guard, AStop, ADelay, [] { return false; });
  return !AStop.stop_requested();
}

}  // namespace kestrum
