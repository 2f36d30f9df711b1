#include "common/picture/screenshot_image.h"

#include <chrono>

#include <fmt/format.h>

#include "common/logger.h"
#include "common/picture/picture_encode.h"
#include "common/picture/picture_scale.h"
#include "common/picture/picture_stamp.h"

namespace kestrum {

TBytes MakeScreenshot(platform::TScreenPicture APicture, int AWidth, int AHeight, const std::string& AVersion,
                      const std::string& AStamp) {
  const auto started = std::chrono::steady_clock::now();
  DrawStamp(APicture, AStamp);
  const TPictureSize size = FitScreenshotSize(AWidth, AHeight, {APicture.Width, APicture.Height});
  const platform::TScreenPicture scaled = ScaleBilinear(APicture, size);
  TBytes image = ScreenshotUsesGif(AVersion) ? EncodeGif(scaled) : EncodePng(scaled);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  TLogger::Fine(fmt::format("it has been encoded {}", elapsed));
  TLogger::Fine(fmt::format("Size {}", image.size()));
  return image;
}

}  // namespace kestrum
