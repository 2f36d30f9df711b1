#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

#include "platform/screen_grab.h"

namespace kestrum::platform {

namespace {

struct TFreeReply {
  void operator()(void* AReply) const { std::free(AReply); }
};

// How the server lays out a pixel of the root window's depth.
struct TPixelLayout {
  int BytesPerPixel = 0;
  bool MostSignificantFirst = false;
  std::uint32_t Masks[3] = {0, 0, 0};  // red, green, blue
  int Shifts[3] = {0, 0, 0};
  std::uint32_t Maxima[3] = {0, 0, 0};
};

bool ReadLayout(const xcb_setup_t* ASetup, const xcb_screen_t* AScreen, TPixelLayout& ALayout, std::string& AError) {
  int bitsPerPixel = 0;
  for (auto formats = xcb_setup_pixmap_formats_iterator(ASetup); formats.rem > 0; xcb_format_next(&formats)) {
    if (formats.data->depth == AScreen->root_depth) bitsPerPixel = formats.data->bits_per_pixel;
  }
  const xcb_visualtype_t* visual = nullptr;
  for (auto depths = xcb_screen_allowed_depths_iterator(AScreen); depths.rem > 0 && visual == nullptr;
       xcb_depth_next(&depths)) {
    for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem > 0; xcb_visualtype_next(&visuals)) {
      if (visuals.data->visual_id == AScreen->root_visual) {
        visual = visuals.data;
        break;
      }
    }
  }
  if (visual == nullptr || visual->_class != XCB_VISUAL_CLASS_TRUE_COLOR ||
      (bitsPerPixel != 16 && bitsPerPixel != 24 && bitsPerPixel != 32)) {
    AError = "the root window's pixels are not true colour of 16, 24 or 32 bits (" + std::to_string(bitsPerPixel) +
             " bits)";
    return false;
  }
  ALayout.BytesPerPixel = bitsPerPixel / 8;
  ALayout.MostSignificantFirst = ASetup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;
  const std::uint32_t masks[3] = {visual->red_mask, visual->green_mask, visual->blue_mask};
  for (int c = 0; c < 3; ++c) {
    std::uint32_t mask = masks[c];
    if (mask == 0) {
      AError = "the root visual has an empty colour mask";
      return false;
    }
    int shift = 0;
    while ((mask & 1u) == 0) {
      mask >>= 1;
      ++shift;
    }
    ALayout.Masks[c] = masks[c];
    ALayout.Shifts[c] = shift;
    ALayout.Maxima[c] = mask;
  }
  return true;
}

}  // namespace

std::optional<TScreenPicture> GrabRootWindow(void* AConnection, std::string& AError) {
  auto* connection = static_cast<xcb_connection_t*>(AConnection);
  if (connection == nullptr || xcb_connection_has_error(connection) != 0) {
    AError = "no connection to an X display";
    return std::nullopt;
  }
  const xcb_setup_t* setup = xcb_get_setup(connection);
  const xcb_screen_t* screen = xcb_setup_roots_iterator(setup).data;
  if (screen == nullptr) {
    AError = "the X display has no screen";
    return std::nullopt;
  }
  TPixelLayout layout;
  if (!ReadLayout(setup, screen, layout, AError)) return std::nullopt;
  // The root's size now (a RandR change since the connection was made counts),
  // which covers every monitor of the virtual desktop.
  std::unique_ptr<xcb_get_geometry_reply_t, TFreeReply> geometry(
      xcb_get_geometry_reply(connection, xcb_get_geometry(connection, screen->root), nullptr));
  if (!geometry) {
    AError = "the X server does not tell the root window's size";
    return std::nullopt;
  }
  const int width = geometry->width;
  const int height = geometry->height;
  if (width <= 0 || height <= 0 ||
      static_cast<std::size_t>(width) * static_cast<std::size_t>(height) > kMaxScreenPixels) {
    AError = "the root window's size " + std::to_string(width) + "x" + std::to_string(height) + " is out of bounds";
    return std::nullopt;
  }
  TScreenPicture picture;
  picture.Width = width;
  picture.Height = height;
  picture.Rgb.resize(static_cast<std::size_t>(width) * height * 3);
  // In bands of rows, so that no single answer of the server is huge.
  const int bandRows = std::max(1, static_cast<int>((8u << 20) / (static_cast<std::size_t>(width) * 4)));
  for (int top = 0; top < height; top += bandRows) {
    const int rows = std::min(bandRows, height - top);
    xcb_generic_error_t* error = nullptr;
    std::unique_ptr<xcb_get_image_reply_t, TFreeReply> image(xcb_get_image_reply(
        connection,
        xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, 0, static_cast<std::int16_t>(top),
                      static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(rows), ~0u),
        &error));
    if (!image) {
      AError = "the X server refused the picture" +
               (error != nullptr ? " (error " + std::to_string(error->error_code) + ")" : std::string());
      std::free(error);
      return std::nullopt;
    }
    const std::uint8_t* data = xcb_get_image_data(image.get());
    const std::size_t length = static_cast<std::size_t>(xcb_get_image_data_length(image.get()));
    if (rows == 0 || length % static_cast<std::size_t>(rows) != 0) {
      AError = "the X server's picture has an odd length";
      return std::nullopt;
    }
    const std::size_t stride = length / static_cast<std::size_t>(rows);
    if (stride < static_cast<std::size_t>(width) * layout.BytesPerPixel) {
      AError = "the X server's picture is too short";
      return std::nullopt;
    }
    for (int y = 0; y < rows; ++y) {
      const std::uint8_t* source = data + stride * static_cast<std::size_t>(y);
      std::uint8_t* target = picture.Rgb.data() + (static_cast<std::size_t>(top + y) * width) * 3;
      for (int x = 0; x < width; ++x, source += layout.BytesPerPixel, target += 3) {
        std::uint32_t pixel = 0;
        for (int b = 0; b < layout.BytesPerPixel; ++b) {
          const int shift = layout.MostSignificantFirst ? (layout.BytesPerPixel - 1 - b) * 8 : b * 8;
          pixel |= static_cast<std::uint32_t>(source[b]) << shift;
        }
        for (int c = 0; c < 3; ++c) {
          const std::uint32_t value = (pixel & layout.Masks[c]) >> layout.Shifts[c];
          target[c] = static_cast<std::uint8_t>(layout.Maxima[c] == 255 ? value : value * 255 / layout.Maxima[c]);
        }
      }
    }
  }
  return picture;
}

std::optional<TScreenPicture> TX11DesktopGrab::GrabDesktop(std::string& AError) {
  if (const char* display = std::getenv("DISPLAY"); display == nullptr || *display == '\0') {
    AError = "no X display";
    return std::nullopt;
  }
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  if (connection == nullptr || xcb_connection_has_error(connection) != 0) {
    if (connection != nullptr) xcb_disconnect(connection);
    AError = "cannot connect to the X display";
    return std::nullopt;
  }
  auto picture = GrabRootWindow(connection, AError);
  xcb_disconnect(connection);
  return picture;
}

}  // namespace kestrum::platform
