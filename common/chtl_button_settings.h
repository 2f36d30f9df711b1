#pragma once
// The appearance of the logoff button, the "chtl" element of the settings; its
// values are the element's attributes and their meanings belong to the UI module.
#include <string>

#include <pugixml.hpp>

namespace kestrum {

class TChtlButtonSettings {
 public:
  // Logs "Creating chtl settings" and takes the defaults.
  TChtlButtonSettings();

  void LoadDefaults();
  // Every value from the attributes of ANode; an attribute that is missing or
  // cannot be read takes its default, so the element replaces all ten values.
  void LoadFromNode(const pugi::xml_node& ANode);
  // Writes the attributes onto ANode (the optional ones only when set).
  void SaveToNode(pugi::xml_node ANode) const;

  const std::string& Enabled() const { return FEnabled; }
  void SetEnabled(std::string Value) { FEnabled = std::move(Value); }
  const std::string& VerticalPosition() const { return FVerticalPosition; }
  void SetVerticalPosition(std::string Value) { FVerticalPosition = std::move(Value); }
  const std::string& HorizontalPosition() const { return FHorizontalPosition; }
  void SetHorizontalPosition(std::string Value) { FHorizontalPosition = std::move(Value); }
  int Width() const { return FWidth; }
  void SetWidth(int Value) { FWidth = Value; }
  int Height() const { return FHeight; }
  void SetHeight(int Value) { FHeight = Value; }
  int FontSize() const { return FFontSize; }
  void SetFontSize(int Value) { FFontSize = Value; }
  bool FontBold() const { return FFontBold; }
  void SetFontBold(bool Value) { FFontBold = Value; }
  const std::string& TextColor() const { return FTextColor; }
  void SetTextColor(std::string Value) { FTextColor = std::move(Value); }
  const std::string& Color() const { return FColor; }
  void SetColor(std::string Value) { FColor = std::move(Value); }
  const std::string& ButtonClickAction() const { return FButtonClickAction; }
  void SetButtonClickAction(std::string Value) { FButtonClickAction = std::move(Value); }

  bool operator==(const TChtlButtonSettings&) const = default;

  // Public like the rest of the settings' parts: the UI module reads them directly.
  std::string FEnabled;
  std::string FVerticalPosition;
  std::string FHorizontalPosition;
  int FWidth = -1;
  int FHeight = -1;
  int FFontSize = -1;
  bool FFontBold = false;
  std::string FTextColor;
  std::string FColor;
  std::string FButtonClickAction;
};

}  // namespace kestrum
