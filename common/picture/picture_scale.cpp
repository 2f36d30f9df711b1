#include "common/picture/picture_scale.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace kestrum {

namespace {

// A * B / C rounded to the nearest whole number.
std::int64_t MulDiv(std::int64_t A, std::int64_t B, std::int64_t C) { return (A * B + C / 2) / C; }

}  // namespace

TPictureSize FitScreenshotSize(int AWidth, int AHeight, TPictureSize ASource) {
  const int width = AWidth > 0 ? AWidth : ASource.Width;
  const int height = AHeight > 0 ? AHeight : ASource.Height;
  if (width >= ASource.Width && height >= ASource.Height) return ASource;
  const double factor =
      std::min(static_cast<double>(width) / ASource.Width, static_cast<double>(height) / ASource.Height);
  return {std::max(1, static_cast<int>(std::lround(ASource.Width * factor))),
          std::max(1, static_cast<int>(std::lround(ASource.Height * factor)))};
}

platform::TScreenPicture ScaleBilinear(const platform::TScreenPicture& ASource, TPictureSize ATarget) {
  if (ATarget.Width == ASource.Width && ATarget.Height == ASource.Height) return ASource;
  platform::TScreenPicture target;
  target.Width = ATarget.Width;
  target.Height = ATarget.Height;
  target.Rgb.resize(static_cast<std::size_t>(target.Width) * target.Height * 3);
  const std::int64_t stepX = MulDiv(ASource.Width - 1, 65536, target.Width);
  const std::int64_t stepY = MulDiv(ASource.Height - 1, 65536, target.Height);
  const std::size_t sourceStride = static_cast<std::size_t>(ASource.Width) * 3;
  std::uint8_t* out = target.Rgb.data();
  for (int ty = 0; ty < target.Height; ++ty) {
    const std::int64_t y = ty * stepY;
    const int upper = std::min(static_cast<int>(y >> 16), ASource.Height - 1);
    const int lower = std::min(upper + 1, ASource.Height - 1);
    const std::int64_t f = y & 0xFFFF;
    const std::int64_t weightUpper = 65536 - f;
    const std::int64_t weightLower = f + 1;
    const std::uint8_t* rowUpper = ASource.Rgb.data() + sourceStride * static_cast<std::size_t>(upper);
    const std::uint8_t* rowLower = ASource.Rgb.data() + sourceStride * static_cast<std::size_t>(lower);
    for (int tx = 0; tx < target.Width; ++tx) {
      const std::int64_t x = tx * stepX;
      const int left = std::min(static_cast<int>(x >> 16), ASource.Width - 1);
      const int right = std::min(left + 1, ASource.Width - 1);
      const std::int64_t fx = x & 0xFFFF;
      const std::int64_t upperRight = weightUpper * fx / 65536;
      const std::int64_t lowerRight = weightLower * fx / 65536;
      const std::int64_t upperLeft = weightUpper - upperRight;
      const std::int64_t lowerLeft = weightLower - lowerRight;
      for (int c = 0; c < 3; ++c) {
        const std::int64_t sum = rowUpper[left * 3 + c] * upperLeft + rowUpper[right * 3 + c] * upperRight +
                                 rowLower[left * 3 + c] * lowerLeft + rowLower[right * 3 + c] * lowerRight;
        *out++ = static_cast<std::uint8_t>(std::min<std::int64_t>(sum >> 16, 255));
      }
    }
  }
  return target;
}

}  // namespace kestrum
