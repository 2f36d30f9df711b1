#pragma once
// The whole content of a file, as it stands ("" when it cannot be read).
#include <fstream>
#include <iterator>
#include <string>

namespace kestrum::testing {

inline std::string ReadText(const std::string& APath) {
  std::ifstream in(APath, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace kestrum::testing
