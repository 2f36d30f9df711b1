#pragma once
// The service's self-restart: every message at the Throwing level asks the
// restart helper (a program of the project beside the service) to restart the
// service's unit. Handlers run under the logger's lock and anything they log
// there is lost, so Notify only counts the request; a thread of the handler's
// own starts the helper, once per request.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "common/logger.h"
#include "platform/processes.h"

namespace kestrum {

class TRestartLoggerHandler : public TLoggerHandler {
 public:
  static constexpr const char* kHelperName = "kestrum-restart";
  // Starts the helper and does not wait for it; raises on failure.
  using TLauncher = std::function<void(const platform::TLaunchRequest&)>;

  // AHelper: the helper's full path; AServiceName: its only argument; ALauncher:
  // the platform's process start when empty.
  TRestartLoggerHandler(int ALevel, std::string AHelper, std::string AServiceName, TLauncher ALauncher = {});
  ~TRestartLoggerHandler() override;

  // The message text is not used.
  void Notify(const std::string& AMessage) override;

  // The helper beside the running program.
  static std::string DefaultHelper();

 private:
  void Run(std::stop_token AStop);
  void StartHelper();

  std::string FHelper;
  std::string FServiceName;
  TLauncher FLauncher;
  std::mutex FLock;
  std::condition_variable_any FWake;
  int FPending = 0;
  bool FMissingSaid = false;
  std::jthread FThread;
};

}  // namespace kestrum
