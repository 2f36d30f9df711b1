/*
 * Hands out Qt's own X11 xcb connection and Xlib display as untyped pointers. Both are nullptr
 * before the GUI application exists, or when Qt runs on a platform other than X11.
 */
#include "uimodule/qt_x11.h"

#include <QGuiApplication>

namespace kestrum {

void* QtX11Connection() {
  auto* application = qGuiApp;
  if (application == nullptr) return nullptr;
  auto* x11 = application->nativeInterface<QNativeInterface::QX11Application>();
  return x11 != nullptr ? static_cast<void*>(x11->connection()) : nullptr;
}

void* QtX11Display() {
  auto* application = qGuiApp;
  if (application == nullptr) return nullptr;
  auto* x11 = application->nativeInterface<QNativeInterface::QX11Application>();
  return x11 != nullptr ? static_cast<void*>(x11->display()) : nullptr;
}

}  // namespace kestrum
