#include "common/picture/picture_stamp.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

#include "common/logger.h"

namespace kestrum {

namespace {

constexpr int kPixelHeight = 20;

// The code points of a UTF-8 text; a byte that starts no valid sequence stands
// for U+FFFD.
std::vector<char32_t> CodePoints(const std::string& AText) {
  std::vector<char32_t> points;
  for (std::size_t i = 0; i < AText.size();) {
    const auto lead = static_cast<unsigned char>(AText[i]);
    int length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    char32_t point = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
    bool valid = length > 0 && i + length <= AText.size();
    for (int k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(AText[i + k]);
      valid = (next & 0xC0) == 0x80;
      point = (point << 6) | (next & 0x3F);
    }
    if (!valid) {
      points.push_back(0xFFFD);
      ++i;
      continue;
    }
    points.push_back(point);
    i += static_cast<std::size_t>(length);
  }
  return points;
}

// One face for the process, loaded at the first stamp; FreeType's objects are
// not for two threads at once, so every use holds the lock.
class TStampFont {
 public:
  static TStampFont& Instance() {
    static TStampFont font;
    return font;
  }
  std::mutex Lock;
  FT_Face Face = nullptr;

 private:
  TStampFont() {
    const std::string file = MatchFile();
    if (file.empty() || FT_Init_FreeType(&FLibrary) != 0) {
      TLogger::Warning("No font for the screenshot's stamp");
      return;
    }
    if (FT_New_Face(FLibrary, file.c_str(), 0, &Face) != 0 || FT_Set_Pixel_Sizes(Face, 0, kPixelHeight) != 0) {
      TLogger::Warning("The screenshot's stamp font cannot be loaded: " + file);
      Face = nullptr;
    }
  }
  static std::string MatchFile() {
    if (FcInit() == FcFalse) return {};
    FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>("Arial:bold"));
    if (pattern == nullptr) return {};
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    std::string file;
    FcChar8* path = nullptr;
    if (match != nullptr && FcPatternGetString(match, FC_FILE, 0, &path) == FcResultMatch && path != nullptr) {
      file = reinterpret_cast<const char*>(path);
    }
    if (match != nullptr) FcPatternDestroy(match);
    FcPatternDestroy(pattern);
    return file;
  }
  FT_Library FLibrary = nullptr;
};

void Darken(platform::TScreenPicture& APicture, int ALeft, int ATop, int ARight, int ABottom) {
  const int left = std::max(ALeft, 0), top = std::max(ATop, 0);
  const int right = std::min(ARight, APicture.Width - 1), bottom = std::min(ABottom, APicture.Height - 1);
  for (int y = top; y <= bottom; ++y) {
    std::uint8_t* pixel = APicture.Rgb.data() + (static_cast<std::size_t>(y) * APicture.Width + left) * 3;
    for (int x = left; x <= right; ++x) {
      for (int c = 0; c < 3; ++c, ++pixel) *pixel = static_cast<std::uint8_t>(*pixel / 2);
    }
  }
}

// White over the picture by the glyph's coverage, clipped.
void Blend(platform::TScreenPicture& APicture, const FT_Bitmap& AGlyph, int ALeft, int ATop) {
  for (unsigned row = 0; row < AGlyph.rows; ++row) {
    const int y = ATop + static_cast<int>(row);
    if (y < 0 || y >= APicture.Height) continue;
    for (unsigned column = 0; column < AGlyph.width; ++column) {
      const int x = ALeft + static_cast<int>(column);
      if (x < 0 || x >= APicture.Width) continue;
      unsigned coverage = 0;
      if (AGlyph.pixel_mode == FT_PIXEL_MODE_GRAY) {
        coverage = AGlyph.buffer[row * static_cast<unsigned>(AGlyph.pitch) + column];
      } else if (AGlyph.pixel_mode == FT_PIXEL_MODE_MONO) {
        coverage = (AGlyph.buffer[row * static_cast<unsigned>(AGlyph.pitch) + column / 8] >> (7 - column % 8)) & 1 ? 255 : 0;
      }
      std::uint8_t* pixel = APicture.Rgb.data() + (static_cast<std::size_t>(y) * APicture.Width + x) * 3;
      for (int c = 0; c < 3; ++c) pixel[c] = static_cast<std::uint8_t>((pixel[c] * (255 - coverage) + 255 * coverage) / 255);
    }
  }
}

}  // namespace

void DrawStamp(platform::TScreenPicture& APicture, const std::string& AText) {
  if (AText.empty() || !APicture.Valid()) return;
  const std::vector<char32_t> points = CodePoints(AText);
  TStampFont& font = TStampFont::Instance();
  std::lock_guard lock(font.Lock);
  FT_Face face = font.Face;
  int textWidth = 0;
  int textHeight = kPixelHeight;
  int ascender = kPixelHeight;
  if (face != nullptr) {
    for (const char32_t point : points) {
      if (FT_Load_Char(face, point, FT_LOAD_DEFAULT) == 0) textWidth += static_cast<int>(face->glyph->advance.x >> 6);
    }
    ascender = static_cast<int>(face->size->metrics.ascender >> 6);
    textHeight = ascender - static_cast<int>(face->size->metrics.descender >> 6);
  }
  const int width = APicture.Width;
  Darken(APicture, width - textWidth - 25, 57, width - 15, textHeight + 62);
  if (face == nullptr) return;
  int pen = width - textWidth - 20;
  const int baseline = 60 + ascender;
  for (const char32_t point : points) {
    if (FT_Load_Char(face, point, FT_LOAD_RENDER) != 0) continue;
    const FT_GlyphSlot glyph = face->glyph;
    Blend(APicture, glyph->bitmap, pen + glyph->bitmap_left, baseline - glyph->bitmap_top);
    pen += static_cast<int>(glyph->advance.x >> 6);
  }
}

}  // namespace kestrum
