#pragma once
// The picture of the whole virtual desktop (the root window, every monitor) of
// an X display.
#include <optional>
#include <string>

#include "platform/screen_picture.h"

namespace kestrum::platform {

// On a connection the caller holds (the GUI toolkit's xcb connection; not
// owned). Nothing, and why in AError, when there is no connection or the
// server refuses the picture.
std::optional<TScreenPicture> GrabRootWindow(void* AConnection, std::string& AError);

// The display this process was started on (its DISPLAY and XAUTHORITY): the
// one-shot capture program's source.
class IScreenGrab {
 public:
  virtual ~IScreenGrab() = default;
  virtual std::optional<TScreenPicture> GrabDesktop(std::string& AError) = 0;
};

// Opens the display of the environment for one grab.
class TX11DesktopGrab : public IScreenGrab {
 public:
  std::optional<TScreenPicture> GrabDesktop(std::string& AError) override;
};

}  // namespace kestrum::platform
