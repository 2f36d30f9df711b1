/*
 * Works out the moving picture's time between moves, its random place on an axis and the station
 * name's font size, with the random numbers supplied by the caller.
 */
#include "uimodule/lock_picture.h"

#include <algorithm>
#include <cmath>

namespace kestrum {

int GetSlideTime(int ABannerTimeout) {
  if (ABannerTimeout <= 10000) return std::max(ABannerTimeout, 200);
  // For example, 25000 ms: 25000 / (25000 / 10000) = 25000 / 2 = 12500 ms between moves.
  return ABannerTimeout / (ABannerTimeout / 10000);
}

int SlideOffset(int AScreen, int APicture, const std::function<int(int)>& ARandom) {
  const int room = AScreen - APicture;
  if (room <= 20) return room / 2;
  const int last = room - 20;
  // With 21 to 29 pixels of room the first place (10) lies past the last one.
  const int first = std::min(10, last);
  return first + ARandom(last - first + 1);
}

int StationNameFontSize(int AFormWidth, int ATextWidthAt50) {
  if (ATextWidthAt50 <= 0) return 50;
  // For example, a form 900 wide and a name 400 wide at 50 points: 50 * 800 / 400 = 100 points.
  const long size = std::lround(50.0 * (AFormWidth - 100) / ATextWidthAt50);
  return static_cast<int>(std::clamp(size, 1L, 1000L));
}

}  // namespace kestrum
