#pragma once
// The documents labsim answers with: the control state of a state answer (also
// the registration answer and the websocket "response"), the station card of the
// connection test, the station directory and the registration result.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tools/labsim/scenario.h"

namespace kestrum::labsim {

// What differs from one answer to the next for the same scenario.
struct TAnswerParts {
  std::string Id;  // the "id" of a websocket "response"; none when empty
  std::optional<std::uint32_t> NoChange;
  bool IncludeSettings = false;
  std::string CommunicatePassword;  // Base64, written inside "settings"
  std::string SettingsUpdateTime;
  std::string SlSettingsUpdateTime;
  std::optional<std::int64_t> EventHandshake;
};

// Root "response" with the scenario's "version" and the control state for one station.
std::string BuildStateAnswer(const TScenario& scenario, std::string_view hostname, const TAnswerParts& parts);
// The station's "settings" element as sent, without the connection password.
std::string SettingsText(const TScenario& scenario, std::string_view hostname);
// Everything of the control state that a "no change" answer stands for.
std::string StateFingerprint(const TScenario& scenario, std::string_view hostname);

// The answer of the connection test: the station card of the configuration tool.
// The room is the scenario's "room_name" for the station, else the room the
// station was placed in by its registration, else "Lab".
std::string BuildStationCard(const TScenario& scenario, std::string_view hostname, std::string_view clientIp,
                             std::string_view placedRoom = {});
std::string BuildDirectory(const TScenario& scenario);
// A refusal (a room, image or model the directory does not list) answers failure with it.
std::string BuildAddWsAnswer(const TScenario& scenario, std::string_view refusal = {});

// The text with the content of every "communicate_password" replaced by "***",
// so that the log never holds a connection password.
std::string RedactSecrets(std::string_view xml);

}  // namespace kestrum::labsim
