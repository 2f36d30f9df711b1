#pragma once
// The service's own screenshot, for when StationDesk cannot answer (no user
// logged on, a greeter on the screen, StationDesk gone). The service never
// opens a session's display itself: a session's X authority is a file its
// user names, and a rootless X server is the user's own process. It starts the
// one-shot capture program (stationshot) under StationDesk's account on the
// display of the session the station's screen shows, with an authority of that
// account's own, and reads the picture from a pipe, bounded in size and time;
// then stamps, scales and encodes it as StationDesk does.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/screen_picture.h"
#include "platform/types.h"

namespace kestrum {

struct TScreenshotOptions {
  // The capture program; empty: "stationshot" in the running program's folder.
  std::string Program;
  // The account it runs as; empty: StationDesk's (DeskAccount()).
  std::string Account;
  // Its runtime folder (its authority goes there); empty: "Desk/shot" in the
  // program data folder.
  std::string RuntimeFolder;
  // How long the picture may take to arrive.
  std::chrono::milliseconds Deadline{20000};
  // The largest answer taken: a PPM of the largest desktop a grab takes.
  std::size_t MaxBytes = 64 + platform::kMaxScreenPixels * 3;
};

class TScreenshot {
 public:
  explicit TScreenshot(TScreenshotOptions AOptions = {});

  // The picture of the station's screen at the requested size (0: the screen's
  // own), PNG, or GIF for a protocol version below "2.2", with the stamp.
  // Nothing (and logged) when there is no X display on the screen or the
  // picture cannot be had.
  std::optional<TBytes> Take(int Width, int Height, const std::string& PacketVersion, const std::string& Stamp);
  // The same with the default options.
  static std::optional<TBytes> GetScreenShot(int Width, int Height, const std::string& PacketVersion,
                                             const std::string& Stamp);

  // The session the station's own screen shows: the active session on a seat
  // with an X11 display, a greeter's included. Nothing when there is none.
  static std::optional<std::uint32_t> ScreenSession();

 private:
  std::optional<platform::TScreenPicture> Capture(std::uint32_t ASession);

  TScreenshotOptions FOptions;
};

}  // namespace kestrum
