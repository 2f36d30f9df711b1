#pragma once
// The screenshot's file formats: PNG, and GIF for lab servers older than
// protocol "2.2" (the version texts compare as plain text, so "2.10" is older).
#include <string>

#include "platform/screen_picture.h"
#include "platform/types.h"

namespace kestrum {

bool ScreenshotUsesGif(const std::string& AVersion);
// PNG at compression level 3. Raises std::runtime_error when it cannot be encoded.
TBytes EncodePng(const platform::TScreenPicture& APicture);
// 8 bits per pixel on the 216 colours of the web palette, Burkes dithering.
// Raises std::runtime_error when it cannot be encoded.
TBytes EncodeGif(const platform::TScreenPicture& APicture);
// Whether the bytes begin as a PNG or a GIF file does.
bool IsScreenshotImage(const TBytes& ABytes);

}  // namespace kestrum
