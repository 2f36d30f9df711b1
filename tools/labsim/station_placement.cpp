/*
 * Resolves a registration's station element into a TPlacement by looking up its room, image and
 * model ids in the scenario's directory lists. Also prints a placement as JSON.
 */
#include "tools/labsim/station_placement.h"

#include <fmt/format.h>

namespace kestrum::labsim {

namespace {

std::optional<TPlacedEntry> Find(const pugi::xml_node& AStation, const char* AKind,
                                 const std::vector<TDirectoryEntry>& AList, std::string& AReason) {
  TPlacedEntry entry;
  // A missing element or attribute reads as an empty id, which then has to be in the list like any
  // other id.
  entry.Id = AStation.child(AKind).attribute("id").value();
  // With an empty list any id is taken, and the name stays empty.
  if (AList.empty()) return entry;
  for (const auto& listed : AList) {
    if (listed.Id == entry.Id) {
      entry.Name = listed.Name;
      return entry;
    }
  }
  // The reason is written only on failure; on success the caller's text is left as it was.
  AReason = fmt::format("no {} with id \"{}\" in the directory", AKind, entry.Id);
  return std::nullopt;
}

}  // namespace

nlohmann::ordered_json TPlacement::ToJson() const {
  const auto entry = [](const TPlacedEntry& e) { return nlohmann::ordered_json{{"id", e.Id}, {"name", e.Name}}; };
  return nlohmann::ordered_json{{"room", entry(Room)}, {"image", entry(Image)}, {"model", entry(Model)}};
}

std::optional<TPlacement> PlaceStation(const pugi::xml_node& AStation, const TScenario& AScenario,
                                       std::string& AReason) {
  TPlacement placement;
  // Kinds are checked in the order room, image, model. The first refused kind stops the lookup, so
  // the reason names that kind.
  const auto room = Find(AStation, "room", AScenario.Rooms, AReason);
  if (!room) return std::nullopt;
  const auto image = Find(AStation, "image", AScenario.Images, AReason);
  if (!image) return std::nullopt;
  const auto model = Find(AStation, "model", AScenario.Models, AReason);
  if (!model) return std::nullopt;
  placement.Room = *room;
  placement.Image = *image;
  placement.Model = *model;
  return placement;
}

}  // namespace kestrum::labsim
