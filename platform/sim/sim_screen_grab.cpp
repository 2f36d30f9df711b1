/*
 * Returns the sim folder's screen.ppm as the desktop picture when that file exists, and otherwise
 * uses the X display grab. Read and parse failures set AError, prefixed with the file's path; an
 * error from exists counts as no file.
 */
#include "platform/sim/sim_screen_grab.h"

#include <filesystem>

#include "platform/sim/sim_files.h"

namespace kestrum::platform::sim {

std::optional<TScreenPicture> TSimScreenGrab::GrabDesktop(std::string& AError) {
  const std::string file = FFolders.SimFolder() + "screen.ppm";
  std::error_code ignored;
  if (!std::filesystem::exists(file, ignored)) return FDisplay.GrabDesktop(AError);
  const auto text = ReadTextFile(file);
  if (!text) {
    AError = "cannot read " + file;
    return std::nullopt;
  }
  auto picture = ReadPpm(*text, AError);
  if (!picture) AError = file + ": " + AError;
  return picture;
}

}  // namespace kestrum::platform::sim
