#pragma once
// From the grabbed desktop to the file the lab server gets: stamped, scaled to
// the requested size, encoded for the server's protocol version. StationDesk
// and the service's own capture both go through it.
#include <string>

#include "platform/screen_picture.h"
#include "platform/types.h"

namespace kestrum {

// The screenshot version of a picture StationDesk takes.
inline constexpr const char* kDeskScreenshotVersion = "2.3";

// Raises std::runtime_error when the picture cannot be encoded.
TBytes MakeScreenshot(platform::TScreenPicture APicture, int AWidth, int AHeight, const std::string& AVersion,
                      const std::string& AStamp);

}  // namespace kestrum
