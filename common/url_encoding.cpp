#include "common/url_encoding.h"

namespace kestrum {

std::string EncodeUrlPart(std::string_view AValue) {
  static constexpr std::string_view kReserved = "*<>#%\"{}|\\^[]`+";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string result;
  result.reserve(AValue.size());
  for (const char c : AValue) {
    const auto byte = static_cast<unsigned char>(c);
    // DEL is a control character too: a URL holding it is refused by the HTTP client.
    if (byte <= 32 || byte >= 127 || kReserved.find(c) != std::string_view::npos) {
      result += '%';
      result += kHex[byte >> 4];
      result += kHex[byte & 0x0F];
    } else {
      result += c;
    }
  }
  return result;
}

}  // namespace kestrum
