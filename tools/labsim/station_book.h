#pragma once
// What labsim remembers of every station that registered: its connection
// password, the no-change code it was given, which settings it has and which
// events it has reported. Not locked: the protocol object guards it.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"
#include "tools/labsim/station_placement.h"

namespace kestrum::labsim {

struct TLabStation {
  std::string Hostname;       // as the station sent it
  TBytes ConnectionPassword;  // 16 random bytes, handed out Base64-encoded
  int GuardPort = 0;
  std::vector<std::string> Macs;
  // The version of the last answer: the station shapes its packets by it.
  std::string AnnouncedVersion = "1.0";
  // The last no-change code given (0: none since registration) and the control
  // state it stood for; a station may report "no change" only against both.
  std::uint32_t NoChangeCode = 0;
  std::string CodeFingerprint;
  // The settings element last sent, and its update time (echoed back by the station).
  std::optional<std::string> DeliveredSettings;
  std::string SettingsUpdateTime;
  // The highest event id the station has reported since it registered.
  std::int64_t HighestEvent = 0;
  // The last "i_am_alive" without its "client_time" and "id", to tell whether a
  // packet sent as "no change" really was unchanged.
  std::string LastPacket;
  // The first packet after a registration must carry "listener_port", and its
  // answer carries the settings again.
  bool ExpectListenerPort = false;
  bool ResendSettings = false;
};

class TStationBook {
 public:
  // A new record (replacing any earlier one) with a fresh connection password.
  TLabStation& Register(std::string_view hostname, int guardPort, std::vector<std::string> macs);
  TLabStation* Find(std::string_view hostname);
  // Station names added by the registration request of the configuration tool.
  void AddListed(std::string_view name);
  bool IsListed(std::string_view name) const;
  // Where a registration placed the station (any case); nullptr before one.
  void Place(std::string_view name, TPlacement placement);
  const TPlacement* Placement(std::string_view name) const;

 private:
  std::map<std::string, TLabStation> FStations;  // upper-cased names
  std::set<std::string> FListed;
  std::map<std::string, TPlacement> FPlacements;  // upper-cased names
};

// A fresh no-change code: 1 to 0xFFFFFF (the websocket message carries three
// bytes of it), never the previous one.
std::uint32_t NewNoChangeCode(std::uint32_t previous);
// Cryptographically random bytes.
TBytes RandomBytes(std::size_t count);

}  // namespace kestrum::labsim
