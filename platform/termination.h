#pragma once
// SIGTERM and SIGINT are the stop control of a program run by the service manager
// or by hand.
#include <functional>
#include <thread>

namespace kestrum::platform {

// Blocks the stop signals in the calling thread; call first in main, before any
// thread exists, so every thread inherits the mask and only the watcher sees them.
void BlockTerminationSignals();

// Calls back on its own thread for every SIGTERM or SIGINT until stopped.
class TTerminationWatcher {
 public:
  TTerminationWatcher() = default;
  ~TTerminationWatcher();
  TTerminationWatcher(const TTerminationWatcher&) = delete;
  TTerminationWatcher& operator=(const TTerminationWatcher&) = delete;

  // Raises PlatformError when the signals cannot be watched.
  void Start(std::function<void(int signal)> onSignal);
  // Wakes and joins the watcher; no callback runs after it returns.
  void Stop();

 private:
  int FSignalFd = -1;
  int FWakeFd = -1;
  std::jthread FThread;
};

}  // namespace kestrum::platform
