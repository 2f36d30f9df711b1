/*
 * Builds a PNG of one colour by filling the picture with AWidth times AHeight RGB triples (a 2 by
 * 3 picture has 18 bytes) and encoding it with EncodePng.
 */
#include "tests/support/plain_picture.h"

#include "common/picture/picture_encode.h"

namespace kestrum::testing {

std::string PlainPng(int AWidth, int AHeight, std::uint8_t ARed, std::uint8_t AGreen, std::uint8_t ABlue) {
  platform::TScreenPicture picture;
  picture.Width = AWidth;
  picture.Height = AHeight;
  for (int i = 0; i < AWidth * AHeight; ++i) picture.Rgb.insert(picture.Rgb.end(), {ARed, AGreen, ABlue});
  const TBytes png = EncodePng(picture);
  return std::string(png.begin(), png.end());
}

}  // namespace kestrum::testing
