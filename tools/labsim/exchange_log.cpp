/*
 * Writes each exchange as one JSON line, stamped with the UTC time, to an appended file or a
 * caller's stream, then hands the stamped entry to the observer.
 */
#include "tools/labsim/exchange_log.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <stdexcept>

namespace kestrum::labsim {

TExchangeLog::TExchangeLog(const std::string& path) : FFile(path, std::ios::app | std::ios::binary), FOut(&FFile) {
  if (!FFile) throw std::runtime_error("cannot open the log file " + path);
}

TExchangeLog::TExchangeLog(std::ostream& out) : FOut(&out) {}

void TExchangeLog::Write(const TLogEntry& entry) {
  // "time" is set first so it leads the ordered JSON; an entry's own "time" overwrites the value
  // but keeps that first place.
  TLogEntry line;
  line["time"] = UtcTimestamp();
  for (const auto& [key, value] : entry.items()) line[key] = value;
  // Texts from a station may hold any bytes; they are written escaped, never dropped.
  const std::string text = line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  // The lock also covers the observer call, so the observer sees entries one at a time and in file
  // order.
  std::lock_guard lock(FLock);
  *FOut << text << '\n';
  FOut->flush();
  if (FObserver) FObserver(line);
}

std::string UtcTimestamp() {
  const auto now = std::chrono::system_clock::now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03d}Z", fmt::gmtime(std::chrono::system_clock::to_time_t(now)), ms);
}

}  // namespace kestrum::labsim
