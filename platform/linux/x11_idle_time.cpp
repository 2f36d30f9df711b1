#include "platform/x11_idle_time.h"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

namespace kestrum::platform {

TX11IdleTime::TX11IdleTime(void* ADisplay) : FDisplay(ADisplay) {
  if (FDisplay == nullptr) return;
  int eventBase = 0;
  int errorBase = 0;
  FAvailable = XScreenSaverQueryExtension(static_cast<Display*>(FDisplay), &eventBase, &errorBase) != 0;
  if (FAvailable) FInfo = XScreenSaverAllocInfo();
  FAvailable = FInfo != nullptr;
}

TX11IdleTime::~TX11IdleTime() {
  if (FInfo != nullptr) XFree(FInfo);
}

std::optional<std::uint64_t> TX11IdleTime::IdleMilliseconds() {
  if (!FAvailable) return std::nullopt;
  auto* display = static_cast<Display*>(FDisplay);
  auto* info = static_cast<XScreenSaverInfo*>(FInfo);
  if (XScreenSaverQueryInfo(display, DefaultRootWindow(display), info) == 0) return std::nullopt;
  return info->idle;
}

}  // namespace kestrum::platform
