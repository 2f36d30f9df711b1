#pragma once
// How the local link writes its documents: compact, without a declaration, a
// command's name as an attribute of "command", texts and booleans as children.
// Shared by the link's codec files.
#include <string>
#include <string_view>

#include <pugixml.hpp>

namespace kestrum::locallink {

std::string ToText(const pugi::xml_document& ADocument);
std::string ToText(const pugi::xml_node& ANode);
pugi::xml_node NewCommand(pugi::xml_document& ADocument, const char* AName);
// A child with a text; an empty text still gives an open and a close tag.
void AppendText(pugi::xml_node AParent, const char* AName, std::string_view AValue);
void AppendInteger(pugi::xml_node AParent, const char* AName, long long AValue);
void AppendBoolean(pugi::xml_node AParent, const char* AName, bool AValue);

}  // namespace kestrum::locallink
