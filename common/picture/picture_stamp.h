#pragma once
// The stamp the lab server asks for: its text in white, 20 pixels high, bold
// (the font the system matches for "Arial"), on a darkened box in the top
// right corner, all of it clipped to the picture.
#include <string>

#include "platform/screen_picture.h"

namespace kestrum {

// Nothing for an empty text. Without a font the box is darkened all the same
// (and the lack logged once), so a stamped picture is never taken for a clean one.
void DrawStamp(platform::TScreenPicture& APicture, const std::string& AText);

}  // namespace kestrum
