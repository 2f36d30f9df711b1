// The screenshot's picture work on synthetic pictures: the size it is sent at,
// the resampling, the stamp in the corner and nowhere else, and the file format
// the lab server's protocol version asks for.
#include "common/picture/screenshot_image.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "common/picture/picture_encode.h"
#include "common/picture/picture_scale.h"
#include "common/picture/picture_stamp.h"

namespace kestrum {
namespace {

using platform::TScreenPicture;

TScreenPicture Gradient(int AWidth, int AHeight) {
  TScreenPicture picture;
  picture.Width = AWidth;
  picture.Height = AHeight;
  picture.Rgb.resize(static_cast<std::size_t>(AWidth) * AHeight * 3);
  for (int y = 0; y < AHeight; ++y) {
    for (int x = 0; x < AWidth; ++x) {
      std::uint8_t* pixel = &picture.Rgb[(static_cast<std::size_t>(y) * AWidth + x) * 3];
      pixel[0] = static_cast<std::uint8_t>(x * 255 / std::max(1, AWidth - 1));
      pixel[1] = static_cast<std::uint8_t>(y * 255 / std::max(1, AHeight - 1));
      pixel[2] = 128;
    }
  }
  return picture;
}

TScreenPicture Plain(int AWidth, int AHeight, std::uint8_t AValue) {
  TScreenPicture picture;
  picture.Width = AWidth;
  picture.Height = AHeight;
  picture.Rgb.assign(static_cast<std::size_t>(AWidth) * AHeight * 3, AValue);
  return picture;
}

std::uint32_t BigEndian(const TBytes& ABytes, std::size_t AAt) {
  return (std::uint32_t{ABytes[AAt]} << 24) | (std::uint32_t{ABytes[AAt + 1]} << 16) |
         (std::uint32_t{ABytes[AAt + 2]} << 8) | ABytes[AAt + 3];
}

// The size a PNG or GIF file says it has.
TPictureSize FileSize(const TBytes& AFile) {
  if (AFile.size() > 24 && AFile[1] == 'P') {
    return {static_cast<int>(BigEndian(AFile, 16)), static_cast<int>(BigEndian(AFile, 20))};
  }
  if (AFile.size() > 10 && AFile[0] == 'G') return {AFile[6] | (AFile[7] << 8), AFile[8] | (AFile[9] << 8)};
  return {};
}

const std::uint8_t* Pixel(const TScreenPicture& APicture, int AX, int AY) {
  return &APicture.Rgb[(static_cast<std::size_t>(AY) * APicture.Width + AX) * 3];
}

struct TSizeCase {
  const char* Name;
  int Width, Height;
  TPictureSize Expected;
};

class ScreenshotSize : public ::testing::TestWithParam<TSizeCase> {};

// A wide (16:9) screen of 1920 x 1080 asked at each size.
TEST_P(ScreenshotSize, TheFileHasTheSizeTheRequestAndTheScreenGive) {
  const TSizeCase& c = GetParam();
  EXPECT_EQ(FitScreenshotSize(c.Width, c.Height, {1920, 1080}), c.Expected);
  const TBytes file = MakeScreenshot(Gradient(1920, 1080), c.Width, c.Height, "2.3", "");
  ASSERT_TRUE(IsScreenshotImage(file));
  EXPECT_EQ(FileSize(file), c.Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, ScreenshotSize,
    ::testing::Values(TSizeCase{"FourByThree", 640, 480, {640, 360}}, TSizeCase{"Native", 1920, 1080, {1920, 1080}},
                      TSizeCase{"Oversize", 4000, 3000, {1920, 1080}}, TSizeCase{"WiderOnly", 2560, 720, {1280, 720}},
                      TSizeCase{"Zero", 0, 0, {1920, 1080}}, TSizeCase{"ZeroWidth", 0, 540, {960, 540}},
                      TSizeCase{"NegativeHeight", 960, -1, {960, 540}}, TSizeCase{"Tiny", 1, 1, {1, 1}}),
    [](const auto& AInfo) { return std::string(AInfo.param.Name); });

TEST(ScreenshotScale, ResamplingKeepsPlainAreasAndTheOrderOfAGradient) {
  const TScreenPicture plain = ScaleBilinear(Plain(300, 200, 77), {150, 100});
  ASSERT_TRUE(plain.Valid());
  for (const std::uint8_t value : plain.Rgb) ASSERT_EQ(value, 77);

  const TScreenPicture scaled = ScaleBilinear(Gradient(400, 300), {100, 75});
  ASSERT_EQ(scaled.Width, 100);
  ASSERT_EQ(scaled.Height, 75);
  EXPECT_LE(Pixel(scaled, 0, 0)[0], 3);
  EXPECT_GE(Pixel(scaled, 99, 0)[0], 245);
  for (int x = 1; x < 100; ++x) ASSERT_GE(Pixel(scaled, x, 10)[0], Pixel(scaled, x - 1, 10)[0]) << x;
  for (int y = 1; y < 75; ++y) ASSERT_GE(Pixel(scaled, 10, y)[1], Pixel(scaled, 10, y - 1)[1]) << y;
}

TEST(ScreenshotFormat, VersionsBelowTwoPointTwoByTheirTextGetAGif) {
  const struct {
    const char* Version;
    bool Gif;
  } cases[] = {{"2.1", true}, {"2.10", true}, {"1.9", true}, {"", true}, {"2.2", false}, {"2.3", false}, {"3.0", false}};
  for (const auto& c : cases) {
    const TBytes file = MakeScreenshot(Gradient(320, 240), 160, 120, c.Version, "R1");
    ASSERT_TRUE(IsScreenshotImage(file)) << c.Version;
    EXPECT_EQ(file[0] == 'G', c.Gif) << c.Version;
    EXPECT_EQ(FileSize(file), (TPictureSize{160, 120})) << c.Version;
  }
  const TBytes gif = EncodeGif(Gradient(64, 48));
  EXPECT_EQ(std::string(gif.begin(), gif.begin() + 6), "GIF89a");
  EXPECT_EQ(gif.back(), 0x3B) << "a whole file ends with the trailer";
}

TEST(ScreenshotFormat, OnlyPngAndGifFilesCountAsPictures) {
  const auto bytes = [](const std::string& AText) { return TBytes(AText.begin(), AText.end()); };
  EXPECT_TRUE(IsScreenshotImage(EncodePng(Plain(4, 4, 0))));
  EXPECT_TRUE(IsScreenshotImage(bytes("GIF87a....")));
  EXPECT_FALSE(IsScreenshotImage(TBytes{}));
  EXPECT_FALSE(IsScreenshotImage(bytes("<html>Bad request</html>")));
  EXPECT_FALSE(IsScreenshotImage(bytes("\x89PNG")));
  EXPECT_FALSE(IsScreenshotImage(bytes("GIF90a....")));
}

TEST(ScreenshotStamp, TheStampDarkensAndWritesTheTopRightCornerOnly) {
  TScreenPicture picture = Plain(400, 150, 200);
  DrawStamp(picture, "Room 12");
  // Left of the box and below it nothing changes; right of it neither (x > width - 15).
  EXPECT_EQ(Pixel(picture, 10, 70)[0], 200);
  EXPECT_EQ(Pixel(picture, 390, 70)[0], 200);
  EXPECT_EQ(Pixel(picture, 300, 20)[0], 200);
  EXPECT_EQ(Pixel(picture, 300, 140)[0], 200);
  // Inside the box: halved, or the text's white.
  int halved = 0, white = 0;
  for (int y = 57; y < 80; ++y) {
    for (int x = 300; x <= 385; ++x) {
      const std::uint8_t value = Pixel(picture, x, y)[0];
      halved += value == 100;
      white += value > 200;
    }
  }
  EXPECT_GT(halved, 100);
  EXPECT_GT(white, 10) << "the text is drawn";

  TScreenPicture untouched = Plain(50, 50, 200);
  DrawStamp(untouched, "");
  EXPECT_EQ(untouched.Rgb, Plain(50, 50, 200).Rgb) << "an empty stamp changes nothing";
}

TEST(ScreenshotStamp, AStampLargerThanThePictureIsClippedToIt) {
  for (const auto& [width, height] : {std::pair{30, 70}, std::pair{10, 10}, std::pair{1, 1}, std::pair{500, 60}}) {
    TScreenPicture picture = Plain(width, height, 200);
    DrawStamp(picture, "A very long stamp text that is wider than the picture ✓");
    ASSERT_TRUE(picture.Valid()) << width << "x" << height;
    if (height <= 57) {
      EXPECT_EQ(picture.Rgb, Plain(width, height, 200).Rgb) << width << "x" << height;
    }
  }
  TScreenPicture narrow = Plain(30, 70, 200);
  DrawStamp(narrow, "wide wide wide");
  EXPECT_NE(Pixel(narrow, 0, 60)[0], 200) << "the box reaches the left edge";
  EXPECT_EQ(Pixel(narrow, 0, 30)[0], 200);
}

TEST(ScreenPicture, ATransportedPictureIsCheckedBeforeItIsTaken) {
  const TScreenPicture picture = Gradient(7, 5);
  std::string error;
  const auto back = platform::ReadPpm(platform::WritePpm(picture), error);
  ASSERT_TRUE(back) << error;
  EXPECT_EQ(back->Rgb, picture.Rgb);

  const std::string whole = platform::WritePpm(picture);
  for (const std::string& bad :
       {std::string(), std::string("P5\n7 5\n255\n"), whole.substr(0, whole.size() - 1), whole + "x",
        std::string("P6\n0 5\n255\n"), std::string("P6\n99999 99999\n255\n"), std::string("P6\n7 5\n65535\n"),
        std::string("P6\n7 5 255"), std::string("P6\n12345678901 1\n255\n")}) {
    EXPECT_FALSE(platform::ReadPpm(bad, error)) << bad.substr(0, 20);
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
}  // namespace kestrum
