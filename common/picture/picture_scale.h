#pragma once
// The size a screenshot is sent at, and the bilinear resampling to it.
#include "platform/screen_picture.h"

namespace kestrum {

struct TPictureSize {
  int Width = 0;
  int Height = 0;
  friend bool operator==(const TPictureSize&, const TPictureSize&) = default;
};

// The size a picture of ASource is sent at for a request of AWidth x AHeight:
// the picture as it is when the request is at least its size both ways (a
// width or height of 0 or less asks for nothing smaller, so it counts as the
// picture's own); else scaled by the smaller of the two ratios, keeping its
// aspect, each side rounded and at least 1.
TPictureSize FitScreenshotSize(int AWidth, int AHeight, TPictureSize ASource);

// Bilinear resampling in 16.16 fixed point; the picture itself when the size is its own.
platform::TScreenPicture ScaleBilinear(const platform::TScreenPicture& ASource, TPictureSize ATarget);

}  // namespace kestrum
