#pragma once
// Percent-encoding of the values the station puts into the query of a server URL.
#include <string>
#include <string_view>

namespace kestrum {

// Every byte that is a control character, a blank, not ASCII (so every byte of a
// non-ASCII letter's UTF-8 form) or one of * < > # % " { } | \ ^ [ ] ` + becomes
// "%" and two upper-case hex digits; everything else, "/", "=", "&", "?" and ":"
// included, stays as it is.
std::string EncodeUrlPart(std::string_view AValue);

}  // namespace kestrum
