/*
 * Chooses StationDesk's log file and adjusts its handler from the switches the service sends.
 */
#include "uimodule/desk_log.h"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "common/utils.h"

namespace kestrum {

namespace {

constexpr int kLogOff = -1;

// Only the first switch with a matching name counts. If its value is not a number, later
// duplicates are not tried.
std::optional<int> FindSwitch(const std::vector<locallink::TUISwitch>& ASwitches, std::string_view AName) {
  for (const auto& item : ASwitches) {
    if (SameText(item.Name, AName)) return TryStrToInt(item.Value);
  }
  return std::nullopt;
}

}  // namespace

std::string TDeskLog::LogFileName(std::uint32_t ASessionId) {
  const std::string folder = GetDataFolder() + "Logs/";
  const std::string own = fmt::format("{}stationdesk.{}.log", folder, ASessionId);
  std::error_code ec;
  // An error while checking counts as absent, so the shared file is used.
  if (std::filesystem::exists(own, ec)) return own;
  return folder + "stationdesk.log";
}

TDeskLog::TDeskLog(std::string AFileName)
    : FFileName(std::move(AFileName)),
      FHandler(std::make_unique<TFileLoggerHandler>(kStartLevel, kStartMaxFileLogSize, FFileName)) {
  FHandler->SetActive(true);
}

void TDeskLog::ApplySwitches(const std::vector<locallink::TUISwitch>& ASwitches) {
  // The handler rotates at the limit while it writes.
  if (const auto size = FindSwitch(ASwitches, "MaxFileLogSize")) FHandler->SetMaxFileLogSize(*size);
  if (const auto level = FindSwitch(ASwitches, "loglevel")) {
    // -1 switches the file off without changing the level. Any other value outside
    // logThrowing..logFinest is ignored.
    if (*level == kLogOff) {
      FHandler->SetActive(false);
    } else if (*level >= logThrowing && *level <= logFinest) {
      FHandler->SetLevel(*level);
      FHandler->SetActive(true);
    }
  }
}

}  // namespace kestrum
