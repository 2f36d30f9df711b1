#pragma once
// StationDesk's log file. It runs as the session's user and may not read the key
// store, so the service hands it the switches ("loglevel", "MaxFileLogSize")
// with its status answer and settings.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/local_link.h"
#include "common/logger_handlers.h"

namespace kestrum {

class TDeskLog {
 public:
  static constexpr int kStartLevel = logFinest;
  // Until the service's switch arrives: large enough not to rotate a fresh file.
  static constexpr int kStartMaxFileLogSize = 10;

  // "<data folder>/Logs/stationdesk.<session id>.log" when the service made that
  // file for the session, else "<data folder>/Logs/stationdesk.log".
  static std::string LogFileName(std::uint32_t ASessionId);

  // Opens the file at level 6.
  explicit TDeskLog(std::string AFileName);
  TDeskLog(const TDeskLog&) = delete;
  TDeskLog& operator=(const TDeskLog&) = delete;

  // "loglevel": -1 switches the file off, 0 to 6 set the level; "MaxFileLogSize"
  // (megabytes, 0 the default) is the limit at which the file moves aside.
  // Switches that are absent or unreadable change nothing.
  void ApplySwitches(const std::vector<locallink::TUISwitch>& ASwitches);

  const std::string& FileName() const { return FFileName; }
  int MaxFileLogSize() const { return FHandler->MaxFileLogSize(); }
  TLoggerHandler& Handler() { return *FHandler; }

 private:
  std::string FFileName;
  std::unique_ptr<TFileLoggerHandler> FHandler;
};

}  // namespace kestrum
