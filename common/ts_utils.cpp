/*
 * Works out the station type from the product key or from detected remote desktop products, and
 * sets the platform's interactive-session rule from it. Every detection query goes through
 * Products, which logs a detection failure and returns a default-constructed result instead of
 * throwing. Each Is... call runs detection anew, so GetStationType may detect up to three times.
 */
#include "common/ts_utils.h"

#include <fmt/format.h>

#include <array>

#include "common/logger.h"
#include "common/utils.h"
#include "platform/platform.h"
#include "platform/session_rule.h"

namespace kestrum {

namespace {

platform::RemoteDesktopProducts Products() {
  try {
    return platform::Current().SystemInfo().DetectRemoteDesktopProducts();
  } catch (const std::exception& e) {
    TLogger::Fine(fmt::format("Station type detection failed - {}", e.what()));
    return {};
  }
}

const char* TrueFalse(bool value) { return value ? "True" : "False"; }

// The administrator's choice in the product key, when it names a known type.
std::optional<TStationType> ConfiguredStationType() {
  // Trimmed and lower-cased first, so " Citrix " selects stCitrixMachine; an unset value reads as
  // empty and is not logged, only an unknown non-empty one.
  const std::string value = LowerCase(Trim(TUtils::ReadRegistryKey("StationType")));
  if (value == "regular") return stRegular;
  if (value == "terminal_server") return stTerminalServer;
  if (value == "citrix") return stCitrixMachine;
  if (value == "horizon") return stHorizonMachine;
  if (!value.empty()) TLogger::Warning(fmt::format("Unknown StationType value - {}", value));
  return std::nullopt;
}

}  // namespace

std::string StationTypeName(TStationType AType) {
  switch (AType) {
    case stRegular:
      return "stRegular";
    case stTerminalServer:
      return "stTerminalServer";
    case stCitrixMachine:
      return "stCitrixMachine";
    case stHorizonMachine:
      return "stHorizonMachine";
  }
  // Reached only for a value outside the four enumerators: 7 gives "7".
  return std::to_string(static_cast<int>(AType));
}

bool TTSUtils::IsCitrixInstalled() { return Products().Citrix; }

bool TTSUtils::IsHorizonInstalled() {
  const bool installed = Products().Horizon;
  TLogger::Fine(std::string("Horizon installed - ") + TrueFalse(installed));
  return installed;
}

bool TTSUtils::IsTSEnabled() {
  const auto products = Products();
  if (!products.SessionHostReason.empty()) TLogger::Finest(products.SessionHostReason);
  TLogger::Fine(fmt::format("Remote desktop session host installed - {}", TrueFalse(products.SessionHost)));
  return products.SessionHost;
}

// A configured type wins over detection; otherwise a machine with both Horizon and Citrix is
// reported as Horizon, and Citrix outranks a plain session host.
TStationType TTSUtils::GetStationType() {
  if (const auto configured = ConfiguredStationType()) return *configured;
  if (IsHorizonInstalled()) return stHorizonMachine;
  if (IsCitrixInstalled()) return stCitrixMachine;
  if (IsTSEnabled()) return stTerminalServer;
  return stRegular;
}

void TTSUtils::ApplyInteractiveRule(TStationType AType) {
  platform::TInteractiveRule rule;
  rule.MultiSession = AType != stRegular;
  // Only the text "1" turns counting on; a DWord 1 qualifies too because ReadRegistryKey renders
  // it as "1", while "true" does not.
  rule.CountTextSessions = TUtils::ReadRegistryKeyOr("CountTextSessions", "") == "1";
  TLogger::Fine(fmt::format("Text sessions count as users - {}", TrueFalse(rule.CountTextSessions)));
  platform::SetInteractiveRule(rule);
}

// Same precedence as GetStationType, but the configured type and the session host play no part.
std::string TTSUtils::GetVDIType() {
  if (IsHorizonInstalled()) return "horizon";
  if (IsCitrixInstalled()) return "citrix";
  return "none";
}

std::string TTSUtils::GetSessionEventName(int EventType) {
  static constexpr std::array<const char*, 11> kNames = {
      "WTS_CONSOLE_CONNECT",        "WTS_CONSOLE_DISCONNECT", "WTS_REMOTE_CONNECT",
      "WTS_REMOTE_DISCONNECT",      "WTS_SESSION_LOGON",      "WTS_SESSION_LOGOFF",
      "WTS_SESSION_LOCK",           "WTS_SESSION_UNLOCK",     "WTS_SESSION_REMOTE_CONTROL",
      "WTS_SESSION_CREATE",         "WTS_SESSION_TERMINATE"};
  // Event numbers 1 to 11 index the table one-based, so 5 gives "WTS_SESSION_LOGON"; 0, 12 or
  // negatives come back as decimal text.
  if (EventType >= 1 && EventType <= 11) return kNames[static_cast<std::size_t>(EventType - 1)];
  return std::to_string(EventType);
}

}  // namespace kestrum
