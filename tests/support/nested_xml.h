#pragma once
// XML nested as deeply as a test needs, for the depth limit on outside documents.
#include <cstddef>
#include <string>
#include <string_view>

namespace kestrum::testing {

// ALevels elements "x", each inside the one before, around AInner.
inline std::string NestedElements(std::size_t ALevels, std::string_view AInner = "") {
  std::string text;
  text.reserve(ALevels * 7 + AInner.size());
  for (std::size_t i = 0; i < ALevels; ++i) text += "<x>";
  text += AInner;
  for (std::size_t i = 0; i < ALevels; ++i) text += "</x>";
  return text;
}

// The same without the closing tags: not well-formed.
inline std::string UnclosedElements(std::size_t ALevels) {
  std::string text;
  for (std::size_t i = 0; i < ALevels; ++i) text += "<x>";
  return text;
}

}  // namespace kestrum::testing
