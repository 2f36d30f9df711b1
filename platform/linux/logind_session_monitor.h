#pragma once
// Session and power notifications from logind's signals, delivered with the
// terminal services' event numbers and the session numbers of the terminal
// services (the id map of the shared logind peer).
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/linux/logind.h"
#include "platform/sessions.h"

namespace kestrum::platform {

class TLogindSessionMonitor final : public ISessionMonitor {
 public:
  // reconnectInterval: the pause between attempts to reach the bus again after
  // the connection was lost.
  explicit TLogindSessionMonitor(std::shared_ptr<TLogindBus> logind,
                                 std::chrono::milliseconds reconnectInterval = std::chrono::seconds(5));
  ~TLogindSessionMonitor() override;
  TLogindSessionMonitor(const TLogindSessionMonitor&) = delete;
  TLogindSessionMonitor& operator=(const TLogindSessionMonitor&) = delete;

  // Connects, subscribes and takes the shutdown delay lock before it returns, so
  // that whatever happens afterwards is reported. A monitor already running is
  // stopped first. A bus that cannot be reached is noticed and tried again with
  // a growing pause; a logind that is not there (yet) is followed from the
  // moment it takes its name, and its restarts are survived.
  void Start(TSessionMonitorCallbacks callbacks) override;
  // Wakes the monitor and joins it. Called from a callback, it lets the monitor
  // end after that callback without waiting for it.
  void Stop() override;

 private:
  std::shared_ptr<TLogindBus> FLogind;
  const std::chrono::milliseconds FReconnectInterval;
  std::mutex FLock;  // guards FThread only; never held while a callback runs
  std::jthread FThread;
};

}  // namespace kestrum::platform
