#include "common/plain_name.h"

#include <algorithm>

namespace kestrum {

bool IsPlainBaseName(std::string_view AName, std::size_t AMaxLength) {
  if (AName.empty() || AName.size() > AMaxLength || AName == "." || AName == "..") return false;
  return std::none_of(AName.begin(), AName.end(), [](char c) {
    return c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
}

}  // namespace kestrum
