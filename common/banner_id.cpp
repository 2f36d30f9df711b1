/*
 * Accepts a banner id only as a plain base name of at most 128 bytes, and names its file by
 * appending ".png".
 */
#include "common/banner_id.h"

#include "common/plain_name.h"

namespace kestrum {

bool IsBannerId(std::string_view AId) { return IsPlainBaseName(AId, 128); }

std::string BannerFileName(std::string_view AId) { return std::string(AId) + ".png"; }

}  // namespace kestrum
