/*
 * Converts a TScreenPicture to and from binary PPM text. WritePpm emits a "P6" header with width,
 * height and 255, then the RGB bytes. ReadPpm parses that header field by field with HeaderNumber
 * and checks the size against kMaxScreenSide and kMaxScreenPixels. It then requires the pixel
 * bytes to be exactly width times height times 3, and reports any failure through AError.
 */
#include "platform/screen_picture.h"

#include <cctype>

namespace kestrum::platform {

std::string WritePpm(const TScreenPicture& APicture) {
  // A 2x1 picture gives "P6\n2 1\n255\n" followed by its 6 Rgb bytes.
  std::string text = "P6\n" + std::to_string(APicture.Width) + " " + std::to_string(APicture.Height) + "\n255\n";
  text.append(reinterpret_cast<const char*>(APicture.Rgb.data()), APicture.Rgb.size());
  return text;
}

namespace {

// One decimal field of the header after white space (no comments: the writer
// above puts none); nothing when there is no number of at most 9 digits.
std::optional<long> HeaderNumber(std::string_view AText, std::size_t& AAt) {
  while (AAt < AText.size() && std::isspace(static_cast<unsigned char>(AText[AAt]))) ++AAt;
  long value = 0;
  std::size_t digits = 0;
  // The 9-digit cap keeps the value below 1e9, so it fits a long.
  while (AAt < AText.size() && std::isdigit(static_cast<unsigned char>(AText[AAt])) && digits < 9) {
    value = value * 10 + (AText[AAt] - '0');
    ++AAt;
    ++digits;
  }
  // A tenth digit fails the field rather than overflowing; AAt is left on the first byte after the
  // digits.
  if (digits == 0 || (AAt < AText.size() && std::isdigit(static_cast<unsigned char>(AText[AAt])))) return std::nullopt;
  return value;
}

}  // namespace

std::optional<TScreenPicture> ReadPpm(std::string_view AText, std::string& AError) {
  if (AText.substr(0, 2) != "P6") {
    AError = "not a picture";
    return std::nullopt;
  }
  std::size_t at = 2;
  const auto width = HeaderNumber(AText, at);
  const auto height = HeaderNumber(AText, at);
  const auto depth = HeaderNumber(AText, at);
  // Exactly one white-space byte after 255 separates the header from the pixels; ++at skips it.
  if (!width || !height || !depth || *depth != 255 || at >= AText.size() ||
      !std::isspace(static_cast<unsigned char>(AText[at]))) {
    AError = "the picture's header is damaged";
    return std::nullopt;
  }
  ++at;
  // The product is taken in size_t, after each side has been checked.
  if (*width <= 0 || *height <= 0 || *width > kMaxScreenSide || *height > kMaxScreenSide ||
      static_cast<std::size_t>(*width) * static_cast<std::size_t>(*height) > kMaxScreenPixels) {
    AError = "the picture's size " + std::to_string(*width) + "x" + std::to_string(*height) + " is out of bounds";
    return std::nullopt;
  }
  const std::size_t bytes = static_cast<std::size_t>(*width) * static_cast<std::size_t>(*height) * 3;
  // Extra bytes fail just as missing ones do: 1920x1080 needs exactly 6220800 bytes.
  if (AText.size() - at != bytes) {
    AError = "the picture has " + std::to_string(AText.size() - at) + " bytes of pixels, not " + std::to_string(bytes);
    return std::nullopt;
  }
  TScreenPicture picture;
  picture.Width = static_cast<int>(*width);
  picture.Height = static_cast<int>(*height);
  picture.Rgb.assign(reinterpret_cast<const std::uint8_t*>(AText.data() + at),
                     reinterpret_cast<const std::uint8_t*>(AText.data() + AText.size()));
  return picture;
}

}  // namespace kestrum::platform
