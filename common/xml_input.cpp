#include "common/xml_input.h"

#include <algorithm>

#include <fmt/format.h>

namespace kestrum {

std::size_t XmlDepth(const pugi::xml_node& ANode) {
  // Elements nest only inside elements (or the document), so the depth of an
  // element below ANode is its walk depth plus one, less one for a document.
  std::size_t deepest = 0;
  WalkXml(ANode, [&](const pugi::xml_node& AChild, std::size_t ADepth) {
    if (AChild.type() != pugi::node_element) return AChild.type() == pugi::node_document;
    deepest = std::max(deepest, ANode.type() == pugi::node_document ? ADepth : ADepth + 1);
    return true;
  });
  return deepest;
}

TXmlLoadResult LoadOutsideXml(pugi::xml_document& ADocument, std::string_view AText, unsigned int AOptions) {
  TXmlLoadResult result;
  const pugi::xml_parse_result parsed =
      ADocument.load_buffer(AText.data(), AText.size(), AOptions, pugi::encoding_utf8);
  if (!parsed) {
    result.Description = parsed.description();
  } else if (XmlDepth(ADocument) > kMaxXmlDepth) {
    result.Description = fmt::format("Elements nested deeper than {} levels", kMaxXmlDepth);
  } else {
    result.Ok = true;
    return result;
  }
  // pugixml keeps what it read before an error, as deep as it was. Freeing a
  // document releases its memory pages whole, without a walk.
  ADocument.reset();
  return result;
}

}  // namespace kestrum
