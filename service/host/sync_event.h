#pragma once
// An event a thread waits on with a bound: auto-reset (one waiter released per
// signal) or manual-reset.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kestrum {

class TSyncEvent {
 public:
  explicit TSyncEvent(bool AManualReset = false) : FManualReset(AManualReset) {}

  void SetEvent() {
    std::lock_guard lock(FLock);
    FSignalled = true;
    if (FManualReset) {
      FWake.notify_all();
    } else {
      FWake.notify_one();
    }
  }
  void ResetEvent() {
    std::lock_guard lock(FLock);
    FSignalled = false;
  }
  // True when signalled within the time; an auto-reset event is reset by the waiter it releases.
  bool WaitFor(std::chrono::milliseconds ATimeout) {
    std::unique_lock lock(FLock);
    if (!FWake.wait_for(lock, ATimeout, [this] { return FSignalled; })) return false;
    if (!FManualReset) FSignalled = false;
    return true;
  }
  bool IsSet() {
    std::lock_guard lock(FLock);
    return FSignalled;
  }

 private:
  const bool FManualReset;
  std::mutex FLock;
  std::condition_variable FWake;
  bool FSignalled = false;
};

}  // namespace kestrum
