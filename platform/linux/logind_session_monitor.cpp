#include "platform/linux/logind_session_monitor.h"

#include <utility>

#include "platform/linux/logind_watch.h"

namespace kestrum::platform {

namespace {

void StopThread(std::jthread thread) {
  if (!thread.joinable()) return;
  thread.request_stop();
  if (thread.get_id() == std::this_thread::get_id()) {
    // Asked from a callback: the thread cannot join itself. It owns all it
    // uses, runs no callback once stop is requested, and ends after this one.
    thread.detach();
    return;
  }
  thread.join();
}

}  // namespace

TLogindSessionMonitor::TLogindSessionMonitor(std::shared_ptr<TLogindBus> logind,
                                             std::chrono::milliseconds reconnectInterval)
    : FLogind(std::move(logind)), FReconnectInterval(reconnectInterval) {}

TLogindSessionMonitor::~TLogindSessionMonitor() { Stop(); }

void TLogindSessionMonitor::Start(TSessionMonitorCallbacks callbacks) {
  Stop();
  // Made on the caller's thread, so that whatever happens after Start returns
  // is reported.
  auto watch = std::make_unique<TLogindWatch>(FLogind, std::move(callbacks));
  std::jthread thread([watch = std::move(watch), interval = FReconnectInterval](std::stop_token token) {
    watch->Run(std::move(token), interval);
  });
  std::jthread previous;
  {
    std::lock_guard guard(FLock);
    previous = std::exchange(FThread, std::move(thread));
  }
  StopThread(std::move(previous));  // only when two Starts ran at once
}

void TLogindSessionMonitor::Stop() {
  std::jthread thread;
  {
    std::lock_guard guard(FLock);
    thread = std::move(FThread);
  }
  StopThread(std::move(thread));
}

}  // namespace kestrum::platform
