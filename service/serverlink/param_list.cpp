/*
 * Keeps name/value pairs in insertion order and converts them to and from child "param" elements,
 * plus a check that a text is an ASCII XML name.
 */
#include "service/serverlink/param_list.h"

namespace kestrum {

void TParameterList::Add(std::string_view AName, std::string_view AValue) {
  FItems.push_back(TParameter{std::string(AName), std::string(AValue)});
}

void TParameterList::LoadFromXML(const pugi::xml_node& ANode) {
  // Clearing first makes a load replace the list; a node with no "param" children leaves it empty.
  FItems.clear();
  for (const pugi::xml_node param : ANode.children("param")) {
    Add(param.attribute("name").as_string(), param.text().as_string());
  }
}

void TParameterList::SaveToXML(pugi::xml_node ANode) const {
  for (const TParameter& item : FItems) {
    pugi::xml_node param = ANode.append_child("param");
    param.append_attribute("name").set_value(item.FName.c_str());
    param.text().set(item.FValue.c_str());
  }
}

bool IsXmlName(std::string_view AName) {
  if (AName.empty()) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':'; };
  // ':' counts as a letter, so "a:b" and ":x" pass, while "1a", "-a" and ".a" fail.
  if (!letter(AName.front())) return false;
  for (const char c : AName) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace kestrum
