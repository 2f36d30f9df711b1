/*
 * Takes a picture of the X root window on the GUI thread, using the GUI toolkit's own X
 * connection, and hands it to MakeScreenshot to be scaled, stamped and encoded. Elapsed time is
 * logged after the grab and after the encoding. Every failure ends as an empty optional with a
 * warning.
 */
#include "uimodule/desk_screenshot.h"

#include <QGuiApplication>

#include <chrono>
#include <exception>

#include <fmt/format.h>

#include "common/logger.h"
#include "common/picture/screenshot_image.h"
#include "platform/screen_grab.h"
#include "uimodule/gui_thread.h"

namespace kestrum {

std::optional<TBytes> TakeDeskScreenshot(int AWidth, int AHeight, bool ANativeResolution, const std::string& AStamp) {
  const auto started = std::chrono::steady_clock::now();
  try {
    std::optional<platform::TScreenPicture> picture;
    // This text survives only when there is no application or no X11 interface, so GrabRootWindow
    // is never called and cannot overwrite it.
    std::string error = "no X display";
    // Run returns only after the lambda has finished, so the locals it captures by reference are
    // still alive; a timeout or shutdown makes Run throw, which the catch below turns into
    // nothing.
    TGuiThread::Run([&] {
      auto* application = qGuiApp;
      auto* x11 = application != nullptr ? application->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
      if (x11 != nullptr) picture = platform::GrabRootWindow(x11->connection(), error);
    });
    if (!picture) {
      TLogger::Warning("Screenshot cannot be taken: " + error);
      return std::nullopt;
    }
    TLogger::Fine(fmt::format("screenshot has been taken {}", std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                  std::chrono::steady_clock::now() - started)
                                                                  .count()));
    // A size of 0 is the screen's own.
    const int width = ANativeResolution ? 0 : AWidth;
    // The requested size is dropped entirely when native: 800×600 with ANativeResolution passes
    // 0×0.
    const int height = ANativeResolution ? 0 : AHeight;
    TBytes image = MakeScreenshot(std::move(*picture), width, height, kDeskScreenshotVersion, AStamp);
    TLogger::Fine(fmt::format("GetScreenShot {}", std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      std::chrono::steady_clock::now() - started)
                                                      .count()));
    return image;
  } catch (const std::exception& e) {
    TLogger::Warning(std::string("Screenshot cannot be taken: ") + e.what());
    return std::nullopt;
  }
}

}  // namespace kestrum
