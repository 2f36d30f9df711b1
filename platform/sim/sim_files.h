#pragma once
// The simulated station's state: JSON files below $KESTRUM_ROOT/sim/ that tests
// write, and JSON-lines files that the backend appends to for tests to read.
#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/folders.h"

namespace kestrum::platform::sim {

using nlohmann::json;

// The file's whole text; nullopt when it is missing or cannot be read.
std::optional<std::string> ReadTextFile(const std::string& path);

// One JSON line appended whole, under an exclusive lock, so that concurrent
// writers never interleave. Creates the folder. False on failure.
bool AppendJsonLine(const std::string& path, const nlohmann::ordered_json& line);
// A line of sim/actions.jsonl: what the real backend would have done.
bool AppendAction(const Folders& folders, const nlohmann::ordered_json& action);

// Replaces the file through a temporary file and a rename; raises PlatformError.
void WriteJsonFile(const std::string& path, const json& value);

// An exclusive lock on "<path>.lock" for read-modify-write of a state file.
class TStateLock {
 public:
  explicit TStateLock(const std::string& path);  // raises PlatformError
  ~TStateLock();
  TStateLock(const TStateLock&) = delete;
  TStateLock& operator=(const TStateLock&) = delete;

 private:
  int FFd = -1;
};

// Null for a missing or blank text; null and a report for malformed JSON.
json ParseStateText(const std::optional<std::string>& text, const std::string& source);

// The parsed content of a state file. Read on every use, so that a test's change
// shows at once; parsed (and problems reported) only when the text changed. A
// missing or empty file is the defaults; a malformed one too, with a report.
template <class T>
class TJsonFile {
 public:
  // convert: turns the file's JSON (null when missing or malformed) into T,
  // reporting wrong fields itself; `source` names the file in reports.
  using TConvert = std::function<T(const json& value, const std::string& source)>;

  TJsonFile(std::string path, TConvert convert) : FPath(std::move(path)), FConvert(std::move(convert)) {}

  T Get() {
    const std::optional<std::string> text = ReadTextFile(FPath);
    std::lock_guard lock(FLock);
    if (!FValue || text != FText) {
      FText = text;
      FValue = FConvert(ParseStateText(text, FPath), FPath);
    }
    return *FValue;
  }

  const std::string& Path() const { return FPath; }

 private:
  std::string FPath;
  TConvert FConvert;
  std::mutex FLock;
  std::optional<std::string> FText;
  std::optional<T> FValue;
};

// Field readers for the converters: the fallback when the field is missing, and
// a report as well when it has the wrong type.
std::string TextField(const json& object, std::string_view name, std::string fallback, const std::string& source);
bool BoolField(const json& object, std::string_view name, bool fallback, const std::string& source);
std::optional<std::int64_t> IntegerField(const json& object, std::string_view name, const std::string& source);
void ReportField(const std::string& source, std::string_view name, std::string_view problem);

}  // namespace kestrum::platform::sim
