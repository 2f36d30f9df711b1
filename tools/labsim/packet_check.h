#pragma once
// Reads a decrypted state packet of a station and checks it against the packet
// format, so that the log shows every departure of the station from the wire format.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum::labsim {

struct TPacketExpectations {
  // The protocol version labsim announced in its last answer to this station.
  std::string Version = "1.0";
  bool Websocket = false;
};

struct TPacketInfo {
  std::string RootName;
  std::string Name;  // "i_am_alive", "i_am_turning_off" or whatever the packet says
  std::string Id;    // the root's "id" (websocket packets)
  std::vector<std::int64_t> EventIds;
  std::optional<std::int32_t> ListenerPort;
  std::optional<std::string> SettingsUpdateTime;
  std::string LockStatus;
  // The packet without "client_time" and "id": what the station compares when it
  // decides that nothing changed.
  std::string Normalized;
  std::vector<std::string> Violations;
};

// nullopt when the text is not XML.
std::optional<TPacketInfo> InspectPacket(std::string_view text, const TPacketExpectations& expect);

// "yyyy-mm-ddThh:nn:ss".
bool IsClientTime(std::string_view text);

}  // namespace kestrum::labsim
