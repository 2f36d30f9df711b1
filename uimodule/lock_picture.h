#pragma once
// The arithmetic of the lock form's moving picture, apart from the drawing.
#include <functional>

namespace kestrum {

// Milliseconds between moves for a banner time-out ABannerTimeout (ms): the
// time-out itself up to 10 s, else the time-out divided into whole 10 s parts.
int GetSlideTime(int ABannerTimeout);

// The offset of a picture of APicture pixels on an axis of AScreen pixels: a
// random place from 10 to AScreen - APicture - 20 when the picture is smaller by
// more than 20, else centred. ARandom(n) answers a number from 0 to n - 1. The
// picture always stays on the screen, also when the room is 21 to 29 pixels.
int SlideOffset(int AScreen, int APicture, const std::function<int(int)>& ARandom);

// The point size that makes the station name span the form less 100 pixels, from
// its width at 50 points; 50 for a name without width (an empty name).
int StationNameFontSize(int AFormWidth, int ATextWidthAt50);

}  // namespace kestrum
