#pragma once
// A name from the lab server that the station joins to one of its folders must
// be a plain base name, so that it can name no file anywhere else.
#include <cstddef>
#include <string_view>

namespace kestrum {

// Not empty, at most AMaxLength bytes, no path separator ("/" or "\"), no
// control character, not "." or "..".
bool IsPlainBaseName(std::string_view AName, std::size_t AMaxLength = 255);

}  // namespace kestrum
