#pragma once
// What the service reads of the system when it judges a station action
// ("shutdown_station", station_action_request.cpp).
#include <cstdint>

namespace kestrum {

namespace platform {
class ITerminalServices;
}

// The session is an interactive one at the station's own seat, not a remote
// one: only such a session may shut the station down or restart it. A session
// that cannot be looked up is none.
bool SessionAtOwnSeat(platform::ITerminalServices& AServices, std::uint32_t ASessionId);

}  // namespace kestrum
