/*
 * Holds the logoff button's ten appearance values, set to defaults by LoadDefaults and read from
 * or written to a pugixml node's attributes. The defaults in LoadDefaults match the fallbacks in
 * LoadFromNode. A value of -1 or an empty colour marks an optional value that SaveToNode leaves
 * out.
 */
#include "common/chtl_button_settings.h"

#include "common/logger.h"
#include "common/utils.h"

namespace kestrum {

namespace {

std::string TextAttribute(const pugi::xml_node& node, const char* name, const char* fallback) {
  const pugi::xml_attribute attribute = node.attribute(name);
  return attribute ? std::string(attribute.value()) : std::string(fallback);
}

// A missing attribute and one that TryStrToInt cannot read both take the fallback; for example,
// width="abc" gives -1.
int IntegerAttribute(const pugi::xml_node& node, const char* name, int fallback) {
  const pugi::xml_attribute attribute = node.attribute(name);
  if (!attribute) return fallback;
  return TryStrToInt(attribute.value()).value_or(fallback);
}

bool BooleanAttribute(const pugi::xml_node& node, const char* name, bool fallback) {
  const pugi::xml_attribute attribute = node.attribute(name);
  if (!attribute) return fallback;
  return TryStrToBool(attribute.value()).value_or(fallback);
}

}  // namespace

TChtlButtonSettings::TChtlButtonSettings() {
  TLogger::Finest("Creating chtl settings");
  LoadDefaults();
}

void TChtlButtonSettings::LoadDefaults() {
  FEnabled = "ldap";
  FVerticalPosition = "bottom";
  FHorizontalPosition = "right";
  FWidth = -1;
  FHeight = -1;
  FFontSize = -1;
  FFontBold = false;
  FTextColor.clear();
  FColor.clear();
  FButtonClickAction = "logout";
}

void TChtlButtonSettings::LoadFromNode(const pugi::xml_node& ANode) {
  // Each attribute is read on its own, so a missing one resets that value to its default rather
  // than keeping the current one.
  FEnabled = TextAttribute(ANode, "enabled", "ldap");
  FVerticalPosition = TextAttribute(ANode, "vPos", "bottom");
  FHorizontalPosition = TextAttribute(ANode, "hPos", "right");
  FWidth = IntegerAttribute(ANode, "width", -1);
  FHeight = IntegerAttribute(ANode, "height", -1);
  FFontSize = IntegerAttribute(ANode, "font", -1);
  FFontBold = BooleanAttribute(ANode, "font_bold", false);
  FTextColor = TextAttribute(ANode, "font_color", "");
  FColor = TextAttribute(ANode, "color", "");
  FButtonClickAction = TextAttribute(ANode, "action", "logout");
}

void TChtlButtonSettings::SaveToNode(pugi::xml_node ANode) const {
  ANode.append_attribute("enabled") = FEnabled.c_str();
  ANode.append_attribute("vPos") = FVerticalPosition.c_str();
  ANode.append_attribute("hPos") = FHorizontalPosition.c_str();
  // Negative values, -1 included, mean unset and are not written, so loading the node back gives
  // -1 again.
  if (FWidth >= 0) ANode.append_attribute("width") = FWidth;
  if (FHeight >= 0) ANode.append_attribute("height") = FHeight;
  if (FFontSize >= 0) ANode.append_attribute("font") = FFontSize;
  // Only true is written; on loading, a missing attribute reads as false, so both round-trip.
  if (FFontBold) ANode.append_attribute("font_bold") = "true";
  // Trim only decides whether to write: a whitespace-only colour is left out, but a colour with
  // surrounding spaces is written as it stands.
  if (!Trim(FTextColor).empty()) ANode.append_attribute("font_color") = FTextColor.c_str();
  if (!Trim(FColor).empty()) ANode.append_attribute("color") = FColor.c_str();
  ANode.append_attribute("action") = FButtonClickAction.c_str();
}

}  // namespace kestrum
