#pragma once
// Where the configuration tool's registration ("add_workstation") puts a
// station: the room, image and model it names, looked up in the scenario's
// station directory. The room then shows in the station's card (the connection
// test's answer), as a real server shows it.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "tools/labsim/scenario.h"

namespace kestrum::labsim {

struct TPlacedEntry {
  std::string Id;
  std::string Name;  // empty when the directory does not list that kind
};

struct TPlacement {
  TPlacedEntry Room;
  TPlacedEntry Image;
  TPlacedEntry Model;

  nlohmann::ordered_json ToJson() const;
};

// The placement the request's "station" element names. An id that the
// directory's list of that kind does not hold is refused with a reason ("no
// room with id \"r9\" in the directory"); a kind whose list is empty takes any id.
std::optional<TPlacement> PlaceStation(const pugi::xml_node& AStation, const TScenario& AScenario, std::string& AReason);

}  // namespace kestrum::labsim
