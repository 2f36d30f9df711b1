#include "common/picture/picture_encode.h"

#include <gif_lib.h>
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace kestrum {

namespace {

constexpr std::uint8_t kPngMagic[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

void AppendPng(png_structp APng, png_bytep AData, png_size_t ALength) {
  auto* out = static_cast<TBytes*>(png_get_io_ptr(APng));
  out->insert(out->end(), AData, AData + ALength);
}

void PngError(png_structp APng, png_const_charp) { png_longjmp(APng, 1); }
void PngWarning(png_structp, png_const_charp) {}

// The web palette's level nearest to a colour component (0, 51, ... 255).
int WebLevel(int AValue) { return std::clamp((AValue + 25) / 51, 0, 5); }

int AppendGif(GifFileType* AGif, const GifByteType* AData, int ALength) {
  auto* out = static_cast<TBytes*>(AGif->UserData);
  out->insert(out->end(), AData, AData + ALength);
  return ALength;
}

}  // namespace

bool ScreenshotUsesGif(const std::string& AVersion) { return AVersion < std::string("2.2"); }

bool IsScreenshotImage(const TBytes& ABytes) {
  if (ABytes.size() >= sizeof kPngMagic && std::equal(std::begin(kPngMagic), std::end(kPngMagic), ABytes.begin())) {
    return true;
  }
  if (ABytes.size() < 6) return false;
  const std::string head(ABytes.begin(), ABytes.begin() + 6);
  return head == "GIF87a" || head == "GIF89a";
}

TBytes EncodePng(const platform::TScreenPicture& APicture) {
  if (!APicture.Valid()) throw std::runtime_error("no picture to encode");
  TBytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, PngError, PngWarning);
  if (png == nullptr) throw std::runtime_error("cannot start the PNG encoder");
  png_infop info = png_create_info_struct(png);
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
    throw std::runtime_error("the PNG encoder failed");
  }
  png_set_write_fn(png, &out, AppendPng, nullptr);
  png_set_compression_level(png, 3);
  png_set_IHDR(png, info, static_cast<png_uint_32>(APicture.Width), static_cast<png_uint_32>(APicture.Height), 8,
               PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  const std::size_t stride = static_cast<std::size_t>(APicture.Width) * 3;
  for (int y = 0; y < APicture.Height; ++y) {
    png_write_row(png, const_cast<png_bytep>(APicture.Rgb.data() + stride * static_cast<std::size_t>(y)));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

TBytes EncodeGif(const platform::TScreenPicture& APicture) {
  if (!APicture.Valid()) throw std::runtime_error("no picture to encode");
  if (APicture.Width > 65535 || APicture.Height > 65535) throw std::runtime_error("too large for a GIF");
  // The 216 web colours, the rest of the 256 entries black.
  GifColorType colours[256] = {};
  for (int r = 0; r < 6; ++r) {
    for (int g = 0; g < 6; ++g) {
      for (int b = 0; b < 6; ++b) {
        GifColorType& colour = colours[r * 36 + g * 6 + b];
        colour.Red = static_cast<GifByteType>(r * 51);
        colour.Green = static_cast<GifByteType>(g * 51);
        colour.Blue = static_cast<GifByteType>(b * 51);
      }
    }
  }
  TBytes out;
  int error = 0;
  GifFileType* gif = EGifOpen(&out, AppendGif, &error);
  if (gif == nullptr) throw std::runtime_error(std::string("cannot start the GIF encoder: ") + GifErrorString(error));
  std::unique_ptr<ColorMapObject, void (*)(ColorMapObject*)> map(GifMakeMapObject(256, colours), GifFreeMapObject);
  const auto fail = [&](const char* AStep) {
    const int code = gif->Error;
    EGifCloseFile(gif, nullptr);
    throw std::runtime_error(std::string("the GIF encoder failed at ") + AStep + ": " + GifErrorString(code));
  };
  EGifSetGifVersion(gif, true);
  if (!map || EGifPutScreenDesc(gif, APicture.Width, APicture.Height, 8, 0, map.get()) == GIF_ERROR) {
    fail("the screen");
  }
  if (EGifPutImageDesc(gif, 0, 0, APicture.Width, APicture.Height, false, nullptr) == GIF_ERROR) fail("the image");

  // Burkes: the error of a pixel goes 8/32 and 4/32 to the next two on its row,
  // 2, 4, 8, 4, 2 /32 to the five below it.
  const int width = APicture.Width;
  std::vector<int> current((static_cast<std::size_t>(width) + 4) * 3, 0), next(current.size(), 0);
  std::vector<GifPixelType> line(static_cast<std::size_t>(width));
  for (int y = 0; y < APicture.Height; ++y) {
    const std::uint8_t* row = APicture.Rgb.data() + static_cast<std::size_t>(y) * width * 3;
    std::swap(current, next);
    std::fill(next.begin(), next.end(), 0);
    for (int x = 0; x < width; ++x) {
      int levels[3];
      for (int c = 0; c < 3; ++c) {
        const std::size_t at = static_cast<std::size_t>(x + 2) * 3 + c;
        const int wanted = std::clamp(row[x * 3 + c] + current[at] / 32, 0, 255);
        levels[c] = WebLevel(wanted);
        const int err = wanted - levels[c] * 51;
        current[at + 3] += err * 8;
        current[at + 6] += err * 4;
        next[at - 6] += err * 2;
        next[at - 3] += err * 4;
        next[at] += err * 8;
        next[at + 3] += err * 4;
        next[at + 6] += err * 2;
      }
      line[static_cast<std::size_t>(x)] = static_cast<GifPixelType>(levels[0] * 36 + levels[1] * 6 + levels[2]);
    }
    if (EGifPutLine(gif, line.data(), width) == GIF_ERROR) fail("a line");
  }
  if (EGifCloseFile(gif, &error) == GIF_ERROR) {
    throw std::runtime_error(std::string("the GIF encoder failed at the end: ") + GifErrorString(error));
  }
  return out;
}

}  // namespace kestrum
