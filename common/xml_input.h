#pragma once
// XML from outside the process: the lab server's answers and commands, the UI
// modules' requests, the service's commands to a UI module. Every such text is
// parsed here, so that one depth limit holds for all of them, and whole trees are
// walked without recursion.
//
// Why a limit: pugixml parses any depth, but some of its own functions
// (remove_child, XPath) and every recursive walk of ours take one stack frame per
// level; 100,000 nested elements, well under a megabyte, would end the process.
#include <cstddef>
#include <string>
#include <string_view>

#include <pugixml.hpp>

namespace kestrum {

// The deepest nesting of elements taken (the root element is level 1). The
// deepest document the protocol has, an application template in a state answer
// (response, control_state, apps, app_cache, application, app, path), is 7.
inline constexpr std::size_t kMaxXmlDepth = 64;

// The outcome of a parse: pugixml's own description of an error, or of a
// document nested too deeply.
struct TXmlLoadResult {
  bool Ok = false;
  std::string Description;

  explicit operator bool() const { return Ok; }
};

// Parses the text into the document (pugixml's load_buffer, UTF-8). A document
// nested deeper than kMaxXmlDepth is refused; a caller reports the refusal as it
// reports any text that is not XML. A refused document is left empty.
TXmlLoadResult LoadOutsideXml(pugi::xml_document& ADocument, std::string_view AText,
                              unsigned int AOptions = pugi::parse_default);

// Visits ARoot and everything below it in document order, without recursion.
// AVisit(node, depth) answers whether to go below the node (depth 0 is ARoot);
// it may change the node's own children before it answers false.
template <class TVisit>
void WalkXml(const pugi::xml_node& ARoot, TVisit&& AVisit) {
  if (!ARoot) return;
  pugi::xml_node node = ARoot;
  std::size_t depth = 0;
  for (;;) {
    if (AVisit(node, depth) && node.first_child()) {
      node = node.first_child();
      ++depth;
      continue;
    }
    while (node != ARoot && !node.next_sibling()) {
      node = node.parent();
      --depth;
    }
    if (node == ARoot) return;
    node = node.next_sibling();
  }
}

// How deeply elements nest at and below the node (an element alone is 1).
std::size_t XmlDepth(const pugi::xml_node& ANode);

}  // namespace kestrum
