#include "common/logger.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <vector>

#include <fmt/format.h>

namespace kestrum {

namespace {

struct TLoggerState {
  std::mutex FLock;
  std::vector<TLoggerHandler*> FHandlers;  // in registration order
  // Open before the controller thread first runs, so start-up messages are kept.
  std::atomic<int> FMainLevel{7};
};

// Created on first use and never freed: handlers and threads may still log while
// the program's statics are being destroyed.
TLoggerState& State() {
  static TLoggerState* state = new TLoggerState;
  return *state;
}

// Set while this thread is inside LogMessage. A handler that logs on its own
// (directly, or through a platform diagnostic routed into the log) would wait for
// the lock it already holds; such a message is dropped instead.
thread_local bool tInsideLogger = false;

class TReentryGuard {
 public:
  TReentryGuard() { tInsideLogger = true; }
  ~TReentryGuard() { tInsideLogger = false; }
  TReentryGuard(const TReentryGuard&) = delete;
  TReentryGuard& operator=(const TReentryGuard&) = delete;
};

constexpr std::int64_t kMillisecondsPerDay = 86400000;
// Day 0 of TDateTime (1899-12-30) counted from 1970-01-01.
constexpr int kDateTimeEpochOffset = -25569;

}  // namespace

TLoggerHandler::TLoggerHandler(int ALevel) : _level(ALevel) { TLogger::RegisterHandler(this); }

TLoggerHandler::~TLoggerHandler() { TLogger::UnregisterHandler(this); }

void TLoggerHandler::SetActive(bool Value) { FActive.store(Value); }

void TLogger::RegisterHandler(TLoggerHandler* AHandler) {
  if (AHandler == nullptr) return;
  TLoggerState& state = State();
  std::lock_guard lock(state.FLock);
  if (std::find(state.FHandlers.begin(), state.FHandlers.end(), AHandler) == state.FHandlers.end()) {
    state.FHandlers.push_back(AHandler);
  }
}

void TLogger::UnregisterHandler(TLoggerHandler* AHandler) {
  TLoggerState& state = State();
  std::lock_guard lock(state.FLock);
  std::erase(state.FHandlers, AHandler);
}

int TLogger::GetMainLevel() { return State().FMainLevel.load(); }

void TLogger::SetMainLevel(int ALevel) { State().FMainLevel.store(ALevel); }

bool TLogger::IsEnabled(int ALevel) {
  TLoggerState& state = State();
  if (state.FMainLevel.load() < ALevel || tInsideLogger) return false;
  std::lock_guard lock(state.FLock);
  return std::any_of(state.FHandlers.begin(), state.FHandlers.end(), [ALevel](const TLoggerHandler* h) {
    return h->Active() && h->Level() >= ALevel;
  });
}

std::string TLogger::FormatTimeStamp(TDateTime ALocalTime) {
  // Whole milliseconds first, so that 23:59:59.9996 becomes the next day's 00:00:00.000
  // and never a stamp with 1000 milliseconds.
  const auto total = static_cast<std::int64_t>(std::llround(ALocalTime * kMillisecondsPerDay));
  std::int64_t days = total / kMillisecondsPerDay;
  std::int64_t ms = total % kMillisecondsPerDay;
  if (ms < 0) {
    ms += kMillisecondsPerDay;
    --days;
  }
  using namespace std::chrono;
  const year_month_day date{sys_days{} + std::chrono::days{days + kDateTimeEpochOffset}};
  return fmt::format("[{:02}.{:02}.{:04} {:02}:{:02}:{:02}.{:03}] ", static_cast<unsigned>(date.day()),
                     static_cast<unsigned>(date.month()), static_cast<int>(date.year()), ms / 3600000,
                     ms / 60000 % 60, ms / 1000 % 60, ms % 1000);
}

std::string TLogger::TimeStamp() { return FormatTimeStamp(Now()); }

void TLogger::LogMessage(int ALevel, std::string_view AMessage) {
  try {
    TLoggerState& state = State();
    // Nothing can pass a closed main gate; spare the stamp and the lock.
    if (state.FMainLevel.load() < ALevel || tInsideLogger) return;
    std::lock_guard lock(state.FLock);
    TReentryGuard guard;
    const std::string line = TimeStamp().append(AMessage);
    for (TLoggerHandler* handler : state.FHandlers) {
      if (handler->Level() < ALevel || !handler->Active()) continue;
      // One failing handler must not keep the message from the others (the restart
      // handler, for one, has to see every Throwing message).
      try {
        handler->Notify(line);
      } catch (...) {
      }
    }
  } catch (...) {
    // Logging never disturbs the caller; the message is lost.
  }
}

}  // namespace kestrum
