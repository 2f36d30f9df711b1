#pragma once
// The one process-wide logger: a message gets a level and a local time stamp and
// goes to every registered handler whose own level admits it.
#include <atomic>
#include <string>
#include <string_view>

#include "common/date_time.h"

namespace kestrum {

enum TLogLevel : int {
  logThrowing = 0,
  logWarning = 1,
  logSevere = 2,
  logInfo = 3,
  logFine = 4,
  logFiner = 5,
  logFinest = 6,
};

class TLoggerHandler {
 public:
  // Registers the handler with TLogger; it starts inactive.
  explicit TLoggerHandler(int ALevel);
  // Unregisters the handler, so no message reaches a destroyed handler. A derived
  // handler whose Notify uses its own members unregisters at the start of its own
  // destructor as well: by the time this one runs, those members are gone.
  virtual ~TLoggerHandler();
  TLoggerHandler(const TLoggerHandler&) = delete;
  TLoggerHandler& operator=(const TLoggerHandler&) = delete;

  int Level() const { return _level.load(); }
  void SetLevel(int ALevel) { _level.store(ALevel); }
  bool Active() const { return FActive.load(); }
  virtual void SetActive(bool Value);
  // Called under the logger's lock with the stamped line.
  virtual void Notify(const std::string& AMessage) = 0;

 protected:
  std::atomic<int> _level;
  std::atomic<bool> FActive{false};
};

class TLogger {
 public:
  static void Throwing(std::string_view AMessage) { LogMessage(logThrowing, AMessage); }
  static void Warning(std::string_view AMessage) { LogMessage(logWarning, AMessage); }
  static void Severe(std::string_view AMessage) { LogMessage(logSevere, AMessage); }
  static void Info(std::string_view AMessage) { LogMessage(logInfo, AMessage); }
  static void Fine(std::string_view AMessage) { LogMessage(logFine, AMessage); }
  static void Finer(std::string_view AMessage) { LogMessage(logFiner, AMessage); }
  static void Finest(std::string_view AMessage) { LogMessage(logFinest, AMessage); }

  // Never raises.
  static void LogMessage(int ALevel, std::string_view AMessage);
  static void RegisterHandler(TLoggerHandler* AHandler);
  static void UnregisterHandler(TLoggerHandler* AHandler);
  static int GetMainLevel();
  static void SetMainLevel(int ALevel);
  // True when a message of this level would reach at least one handler; callers
  // build expensive texts only then.
  static bool IsEnabled(int ALevel);
  // "[dd.mm.yyyy hh:nn:ss.zzz] " for the current local time.
  static std::string TimeStamp();
  // The same stamp for a given local time.
  static std::string FormatTimeStamp(TDateTime ALocalTime);
};

}  // namespace kestrum
