/*
 * Runs a background thread that keeps the file log handler and the main log level in step with the
 * "loglevel" value in the key store. On most passes it polls that value; every
 * kPassesPerDateCheck-th pass it instead compares "NoLogDate" with the clock and switches logging
 * off once that date has passed. SetLogLevel writes both values from the caller's thread.
 * FStateLock keeps its writes from interleaving with a poll or date check. A level raised before a
 * restart is therefore still switched off afterwards, because the date survives in the store.
 */
#include "common/file_log_controller.h"

#include <algorithm>
#include <exception>
#include <string>

#include "common/utils.h"

namespace kestrum {

namespace {
constexpr std::string_view kLogLevelValue = "loglevel";
constexpr std::string_view kNoLogDateValue = "NoLogDate";
constexpr int kLogOff = -1;
}  // namespace

// An empty clock function falls back to Now, so tests may pass a null TClock.
TFileLogControllerThread::TFileLogControllerThread(TLoggerHandler* logger,
                                                   std::chrono::milliseconds APollInterval, TClock AClock)
    : _logger(logger),
      FPollInterval(APollInterval),
      FClock(AClock ? std::move(AClock) : TClock(Now)),
      FThread([this](std::stop_token stop) { Execute(std::move(stop)); }) {}

TFileLogControllerThread::~TFileLogControllerThread() { Stop(); }

// The thread-id check lets Stop run on the controller's own thread: joining itself would throw.
// request_stop alone then ends the loop.
void TFileLogControllerThread::Stop() {
  FThread.request_stop();  // also wakes the wait through its stop token
  if (FThread.joinable() && FThread.get_id() != std::this_thread::get_id()) FThread.join();
}

// Reads the handler without FStateLock. A handler that is inactive reports -1 whatever its level.
int TFileLogControllerThread::GetLogLevel() const {
  if (_logger == nullptr || !_logger->Active()) return kLogOff;
  return _logger->Level();
}

// Switching off also deletes "NoLogDate", so no later date check acts on a stale date. Any other
// level stores a reset date of now plus 48 hours: set at T, the date check switches it off after
// T+48h.
void TFileLogControllerThread::SetLogLevel(int ALevel) {
  std::lock_guard lock(FStateLock);
  if (ALevel == kLogOff) {
    if (_logger != nullptr) _logger->SetActive(false);
    TUtils::WriteIntegerRegistryKey(kLogLevelValue, kLogOff);
    TUtils::DeleteRegistryValue(kNoLogDateValue);
    return;
  }
  if (_logger != nullptr) {
    _logger->SetLevel(ALevel);
    _logger->SetActive(true);
  }
  // The end date goes first: should the second write fail, the store never holds
  // a raised level that nothing will switch off.
  TUtils::WriteDateRegistryKey(kNoLogDateValue, FClock() + kRaisedLevelLifetime);
  TUtils::WriteIntegerRegistryKey(kLogLevelValue, ALevel);
}

// A missing or unreadable "loglevel" counts as off, so the handler is deactivated and the main
// level falls back to logInfo.
void TFileLogControllerThread::PollLogLevel() {
  std::lock_guard lock(FStateLock);
  int level = kLogOff;
  try {
    level = TUtils::ReadIntegerRegistryKey(kLogLevelValue);
  } catch (const std::exception&) {
    level = kLogOff;
  }
  if (_logger != nullptr) {
    if (level == kLogOff) {
      _logger->SetActive(false);
    } else {
      _logger->SetLevel(level);
      _logger->SetActive(true);
    }
  }
  // Throwing to Info always pass the main gate.
  TLogger::SetMainLevel(std::max(level, static_cast<int>(logInfo)));
}

// Without a stored date nothing happens. Once now is strictly past the date, the date is deleted
// and -1 is written, so the next poll keeps the handler off.
void TFileLogControllerThread::CheckResetDate() {
  std::lock_guard lock(FStateLock);
  TDateTime resetDate = 0;
  try {
    resetDate = TUtils::ReadDateRegistryKey(kNoLogDateValue);
  } catch (const std::exception&) {
    TLogger::Fine("There is no date of logging reset");
    return;
  }
  if (FClock() > resetDate) {
    TLogger::Fine("It is time to reset logging");
    TUtils::DeleteRegistryValue(kNoLogDateValue);
    if (_logger != nullptr) _logger->SetActive(false);
    TUtils::WriteIntegerRegistryKey(kLogLevelValue, kLogOff);
  }
}

// counter starts at -1, so the very first pass is the date check. Because of the continue, that
// check is followed at once by a poll, and the loop waits only after polls: with 60 passes that is
// one date check per 59 waits. Errors are logged, and the loop goes on.
void TFileLogControllerThread::Execute(std::stop_token AStop) {
  int counter = -1;
  while (!AStop.stop_requested()) {
    counter = (counter + 1) % kPassesPerDateCheck;
    try {
      if (counter == 0) {
        CheckResetDate();
        continue;  // the date check does not wait
      }
      PollLogLevel();
    } catch (const std::exception& e) {
      TLogger::Severe(std::string("Error in the file log controller: ") + e.what());
    } catch (...) {
      TLogger::Severe("Error in the file log controller");
    }
    std::unique_lock lock(FWaitLock);
    // The predicate never holds, so the wait ends only on the interval's time-out or a stop
    // request.
    FWake.wait_for(lock, AStop, FPollInterval, [] { return false; });
  }
}

}  // namespace kestrum
