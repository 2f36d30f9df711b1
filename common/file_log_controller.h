#pragma once
// The thread that keeps the file log at the level the key store asks for, and
// switches a raised level off again after 48 hours, also across restarts.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

#include "common/date_time.h"
#include "common/logger.h"

namespace kestrum {

class TFileLogControllerThread {
 public:
  using TClock = std::function<TDateTime()>;

  static constexpr std::chrono::milliseconds kPollInterval{5000};
  // Every this many passes one checks "NoLogDate" instead of polling "loglevel".
  static constexpr int kPassesPerDateCheck = 60;
  // How long a level set through SetLogLevel lasts.
  static constexpr TDateTime kRaisedLevelLifetime = 48 * kOneHour;

  // Starts at once. logger: the handler it controls (not owned; it must outlive
  // the thread). The poll interval and the clock for "now" are for tests.
  explicit TFileLogControllerThread(TLoggerHandler* logger,
                                    std::chrono::milliseconds APollInterval = kPollInterval,
                                    TClock AClock = Now);
  // Stops and joins the thread.
  ~TFileLogControllerThread();
  TFileLogControllerThread(const TFileLogControllerThread&) = delete;
  TFileLogControllerThread& operator=(const TFileLogControllerThread&) = delete;

  // Wakes the thread from its wait and joins it.
  void Stop();

  // The handler's level while it is active, -1 while the file log is off.
  int GetLogLevel() const;
  // -1 switches the file log off; any other level switches it on for 48 hours.
  // Raises platform::PlatformError when the key store cannot be written.
  void SetLogLevel(int ALevel);

 private:
  void Execute(std::stop_token AStop);
  // Applies "loglevel" to the handler and the main level.
  void PollLogLevel();
  // Switches the file log off once "NoLogDate" has passed.
  void CheckResetDate();

  TLoggerHandler* _logger;
  std::chrono::milliseconds FPollInterval;
  TClock FClock;
  // Keeps a date check from undoing a SetLogLevel that lands in its middle.
  std::mutex FStateLock;
  std::mutex FWaitLock;
  std::condition_variable_any FWake;
  // Last: the thread starts once every member above exists.
  std::jthread FThread;
};

}  // namespace kestrum
