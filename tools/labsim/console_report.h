#pragma once
// labsim's console: one line per registration, state exchange, websocket channel
// and command, so that whoever runs labsim sees the stations talk to it (who is
// logged on, the lock, what changed since the station's previous report).
#include <map>
#include <optional>
#include <string>

#include "tools/labsim/exchange_log.h"

namespace kestrum::labsim {

class TConsoleReport {
 public:
  // The line for a log entry (without a line break); nullopt for the entries that
  // are not reported. Remembers each station's last report to tell what changed.
  std::optional<std::string> Line(const TLogEntry& entry);

 private:
  std::string StateLine(const TLogEntry& entry, const std::string& station);

  // By upper-cased station name: the parts of its last state packet.
  std::map<std::string, std::map<std::string, std::string>> FLastReport;
};

}  // namespace kestrum::labsim
