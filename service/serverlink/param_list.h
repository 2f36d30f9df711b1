#pragma once
// Named parameters that travel with a login and end up as attributes of its
// logon event.
#include <pugixml.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum {

struct TParameter {
  std::string FName;
  std::string FValue;
};

// An owning list of parameters in insertion order.
class TParameterList {
 public:
  void Add(std::string_view AName, std::string_view AValue);
  void Clear() { FItems.clear(); }
  std::size_t Count() const { return FItems.size(); }
  bool Empty() const { return FItems.empty(); }
  const TParameter& operator[](std::size_t AIndex) const { return FItems.at(AIndex); }
  std::vector<TParameter>::const_iterator begin() const { return FItems.begin(); }
  std::vector<TParameter>::const_iterator end() const { return FItems.end(); }

  // Replaces the list with every child element "param" of the node: attribute
  // "name", the element's text as the value (empty when it has none).
  void LoadFromXML(const pugi::xml_node& ANode);
  // Appends one "param" element per parameter to the node.
  void SaveToXML(pugi::xml_node ANode) const;

 private:
  std::vector<TParameter> FItems;
};

// True when the text can stand as an XML attribute or element name (ASCII
// letters, digits, "_", "-", "." and ":"; not starting with a digit, "-" or ".").
// Parameter names become attribute names, and a name that is not one would make
// the whole packet unreadable to the server.
bool IsXmlName(std::string_view AName);

}  // namespace kestrum
