#pragma once
// The simulated station's screen: the picture "screen.ppm" of the sim folder
// when there is one (a station without a display of its own), else the X
// display of the environment, as the simulated sessions show their windows on
// a real (virtual) X server.
#include "platform/folders.h"
#include "platform/screen_grab.h"

namespace kestrum::platform::sim {

class TSimScreenGrab : public IScreenGrab {
 public:
  explicit TSimScreenGrab(const Folders& AFolders) : FFolders(AFolders) {}
  std::optional<TScreenPicture> GrabDesktop(std::string& AError) override;

 private:
  const Folders& FFolders;
  TX11DesktopGrab FDisplay;
};

}  // namespace kestrum::platform::sim
