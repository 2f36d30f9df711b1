#include "common/banner_id.h"

#include <algorithm>

namespace kestrum {

bool IsBannerId(std::string_view AId) {
  if (AId.empty() || AId.size() > 128 || AId == "." || AId == "..") return false;
  return std::none_of(AId.begin(), AId.end(), [](char c) {
    return c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
}

std::string BannerFileName(std::string_view AId) { return std::string(AId) + ".png"; }

}  // namespace kestrum
