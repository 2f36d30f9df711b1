#pragma once
// A banner's id names a picture file in the banner folder ("<id>.png"): only a
// plain base name is one, at both ends, so that no id from the server can name
// a file anywhere else.
#include <string>
#include <string_view>

namespace kestrum {

// Not empty, at most 128 bytes, no path separator, no control character, not
// "." or "..".
bool IsBannerId(std::string_view AId);
// The banner folder's file of an id: "<id>.png".
std::string BannerFileName(std::string_view AId);

}  // namespace kestrum
