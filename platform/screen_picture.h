#pragma once
// A picture of the screen as it was grabbed: 24-bit RGB, rows top to bottom,
// and its transport between the one-shot capture program and the service (a
// binary PPM, "P6", whose header is checked before a byte of pixels is taken).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum::platform {

struct TScreenPicture {
  int Width = 0;
  int Height = 0;
  std::vector<std::uint8_t> Rgb;  // Width * Height * 3 bytes

  bool Valid() const {
    return Width > 0 && Height > 0 && Rgb.size() == static_cast<std::size_t>(Width) * Height * 3;
  }
};

// The largest picture a grab or a transport takes: every monitor of a large lab
// desk together stays below it, and a bigger claim is refused before memory is taken.
inline constexpr std::size_t kMaxScreenPixels = 48u * 1024 * 1024;
inline constexpr int kMaxScreenSide = 32767;

std::string WritePpm(const TScreenPicture& APicture);
// Nothing (and the reason in AError) for anything but one whole picture of a
// size within the bounds above.
std::optional<TScreenPicture> ReadPpm(std::string_view AText, std::string& AError);

}  // namespace kestrum::platform
