#pragma once
// The keys of the lab server's "dataxchange" answers: the cached-accounts
// document "more.data" and the answers of the instructor's class commands. Both
// the station and labsim derive them here.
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

// The product-key value that holds the key password of the class commands' answers.
inline constexpr std::string_view kClassDataPasswordValue = "ClassDataPassword";

// The key password of the class commands' answers: the product-key value
// "ClassDataPassword", or the historical password when that is missing, empty
// or cannot be read.
std::string ClassDataPassword();

// Its cipher password, derived as MoreDataKey's.
TBytes ClassDataKey();

}  // namespace kestrum
