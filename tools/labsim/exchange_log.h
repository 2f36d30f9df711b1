#pragma once
// The readable record of every exchange: one JSON object per line, written and
// flushed at once so that a test can read the file while labsim runs.
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>

namespace kestrum::labsim {

using TLogEntry = nlohmann::ordered_json;

class TExchangeLog {
 public:
  // Appends to a file; raises std::runtime_error when it cannot be opened.
  explicit TExchangeLog(const std::string& path);
  // Writes to a stream the caller keeps alive (standard error, or a test's buffer).
  explicit TExchangeLog(std::ostream& out);
  // Puts the current UTC time first and writes the entry as one line.
  void Write(const TLogEntry& entry);
  // Sees every entry as written (with its time), one at a time and in order.
  // Set before the log is shared between threads.
  void SetObserver(std::function<void(const TLogEntry&)> observer) { FObserver = std::move(observer); }

 private:
  std::mutex FLock;
  std::ofstream FFile;
  std::ostream* FOut;
  std::function<void(const TLogEntry&)> FObserver;
};

// "2024-05-01T12:00:00.123Z".
std::string UtcTimestamp();

}  // namespace kestrum::labsim
