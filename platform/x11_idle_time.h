#pragma once
// The X server's idle time (the screen-saver extension's count since the last
// keyboard or pointer input on any device), on the connection of the program
// that asks: StationDesk's own, so that the count is the display's, whoever's
// program the user types into.
#include <cstdint>
#include <optional>

#include "platform/desktop.h"

namespace kestrum::platform {

class TX11IdleTime : public IDesktop {
 public:
  // ADisplay: the Xlib Display of the GUI toolkit's connection, not owned;
  // nullptr (no X11 display) gives an object that never knows.
  explicit TX11IdleTime(void* ADisplay);
  ~TX11IdleTime() override;
  TX11IdleTime(const TX11IdleTime&) = delete;
  TX11IdleTime& operator=(const TX11IdleTime&) = delete;

  // Whether the X server has the screen-saver extension.
  bool Available() const { return FAvailable; }
  std::optional<std::uint64_t> IdleMilliseconds() override;

 private:
  void* FDisplay;
  bool FAvailable = false;
  void* FInfo = nullptr;
};

}  // namespace kestrum::platform
