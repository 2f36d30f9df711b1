#pragma once
// StationDesk's picture of its session's desktop, taken on the GUI toolkit's
// own X connection (StationDesk holds the session display's authority of its
// own account), then stamped, scaled and encoded.
#include <optional>
#include <string>

#include "platform/types.h"

namespace kestrum {

// ANativeResolution: the screen's own size whatever the width and height say.
// Nothing (and logged) when there is no X display or the picture cannot be had.
std::optional<TBytes> TakeDeskScreenshot(int AWidth, int AHeight, bool ANativeResolution, const std::string& AStamp);

}  // namespace kestrum
