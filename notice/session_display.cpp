/*
 * Reports a display when any of the X11, Wayland or Qt platform variables is set and not empty.
 */
#include "notice/session_display.h"

#include <cstdlib>
#include <initializer_list>

namespace kestrum {

bool HasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

}  // namespace kestrum
