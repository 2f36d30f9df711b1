#pragma once
// The station type and the names of session notifications.
#include <cstdint>
#include <string>

namespace kestrum {

enum TStationType : std::uint8_t {
  stRegular = 0,
  stTerminalServer = 1,
  stCitrixMachine = 2,
  stHorizonMachine = 3,
};

// "stRegular", "stTerminalServer", "stCitrixMachine", "stHorizonMachine".
std::string StationTypeName(TStationType AType);

class TTSUtils {
 public:
  static bool IsCitrixInstalled();
  static bool IsHorizonInstalled();
  static bool IsTSEnabled();
  // The product key's "StationType" ("regular", "terminal_server", "citrix",
  // "horizon") when set; otherwise Horizon, then Citrix, then a session host, else regular.
  static TStationType GetStationType();
  // Which sessions are the station's users (the platform's rule), from the
  // station type and the product key's "CountTextSessions"; set once at start,
  // before the session notifications begin.
  static void ApplyInteractiveRule(TStationType AType);
  // "horizon", "citrix" or "none".
  static std::string GetVDIType();
  static std::string GetSessionEventName(int EventType);
};

}  // namespace kestrum
