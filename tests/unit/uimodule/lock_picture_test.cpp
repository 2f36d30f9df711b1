// The arithmetic of the lock form's moving picture: how often it moves, where it
// may land, and the size of the station name drawn alone.
#include "uimodule/lock_picture.h"

#include <gtest/gtest.h>

#include <climits>

namespace kestrum {
namespace {

TEST(LockPicture, SlideTimeFollowsTheBannerTimeout) {
  const struct {
    int BannerTimeout;
    int Expected;
  } cases[] = {
      {15000, 15000},  // one whole 10 s part
      {25000, 12500},  // two parts
      {30000, 10000},
      {35000, 11666},  // whole milliseconds, rounded down
      {19999, 19999},
      {10001, 10001},
      {10000, 10000},
      {5000, 5000},
      {200, 200},
      // A zero or nonsense time-out would move the picture on every tick or never.
      {199, 200},
      {0, 200},
      {-5000, 200},
      {INT_MAX, INT_MAX / (INT_MAX / 10000)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetSlideTime(c.BannerTimeout), c.Expected) << "banner time-out " << c.BannerTimeout;
  }
}

// A random source that answers its lowest, or its highest, number and remembers
// what it was asked.
struct TExtremeRandom {
  bool Highest = false;
  int* Asked = nullptr;
  int operator()(int AUpper) const {
    if (Asked != nullptr) *Asked = AUpper;
    return Highest ? AUpper - 1 : 0;
  }
};

TEST(LockPicture, SlideOffsetKeepsThePictureOnTheScreen) {
  constexpr int kScreen = 1024;
  for (int room = -50; room <= 200; ++room) {
    const int picture = kScreen - room;
    for (const bool highest : {false, true}) {
      int asked = -1;
      const int offset = SlideOffset(kScreen, picture, TExtremeRandom{highest, &asked});
      SCOPED_TRACE(testing::Message() << "room " << room << (highest ? ", highest" : ", lowest"));
      if (room <= 20) {
        // Too little room to move: centred, and the random source is never asked.
        EXPECT_EQ(offset, room / 2);
        EXPECT_EQ(asked, -1);
        continue;
      }
      EXPECT_GE(asked, 1) << "a random number below " << asked << " cannot be drawn";
      EXPECT_GE(offset, 0);
      EXPECT_LE(offset + picture, kScreen);
      if (room >= 30) {
        // The full range, 10 to room - 20, reachable at both ends.
        EXPECT_EQ(offset, highest ? room - 20 : 10);
      }
    }
  }
}

TEST(LockPicture, SlideOffsetWithLittleRoomStaysOnScreenOnBothAxes) {
  // A 768 pixel axis with a 743 pixel picture: 25 pixels of room.
  for (int value = 0; value < 5; ++value) {
    const int offset = SlideOffset(768, 743, [value](int AUpper) { return value % AUpper; });
    EXPECT_GE(offset, 0);
    EXPECT_LE(offset, 25);
  }
}

TEST(LockPicture, StationNameFontSizeSpansTheFormLessAMargin) {
  const struct {
    int FormWidth;
    int TextWidthAt50;
    int Expected;
  } cases[] = {
      {1100, 500, 100},
      {1024, 700, 66},   // 66.0
      {1024, 1000, 46},  // 46.2 rounds down
      {1024, 800, 58},   // 57.75 rounds up
      {1024, 924, 50},   // already the right width
      // An empty name has no width: the font keeps its size.
      {1024, 0, 50},
      {1024, -3, 50},
      // A form narrower than the margin still gets a font that can be drawn.
      {80, 300, 1},
      {100, 300, 1},
      // One pixel of text does not ask for an absurd font.
      {100000, 1, 1000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StationNameFontSize(c.FormWidth, c.TextWidthAt50), c.Expected)
        << "form " << c.FormWidth << ", text " << c.TextWidthAt50;
  }
}

}  // namespace
}  // namespace kestrum
