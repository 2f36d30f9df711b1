#pragma once
// The key of the cached-accounts document "more.data" that the lab server's
// "dataxchange" servlet sends: both the station and labsim derive it here.
#include <string>
#include <string_view>

#include "platform/types.h"

namespace kestrum {

// The product-key value that holds the key password of "more.data".
inline constexpr std::string_view kMoreDataPasswordValue = "MoreDataPassword";

// The key password: the product-key value "MoreDataPassword", or the historical
// password when that is missing, empty or cannot be read.
std::string MoreDataPassword();

// The cipher password (the envelope keeps its first 16 bytes): the UTF-8 bytes of the
// Base64 text of the MD5 digest of the key password.
TBytes MoreDataKey();

}  // namespace kestrum
