/*
 * Builds the environment maps and files that tests of StationDesk on an X display pass to their
 * children, and gathers the logs those children leave behind.
 */
#include "tests/support/desk_display.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

namespace kestrum::testing {

std::map<std::string, std::string> DeskEnvironment(const TempRoot& ARoot, const std::string& ADisplay) {
  const std::string run = ARoot / "run";
  std::filesystem::create_directories(run);
  // replace sets exactly owner read, write and search (0700), the mode a runtime folder is
  // expected to have.
  std::filesystem::permissions(run, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
  return {{"KESTRUM_ROOT", ARoot.Path()},
          {"KESTRUM_PLATFORM", "sim"},
          {"QT_QPA_PLATFORM", "xcb"},
          {"DISPLAY", ADisplay},
          {"XDG_RUNTIME_DIR", run}};
}

std::map<std::string, std::string> DeskSessionEnvironment(const TempRoot& ARoot, const std::string& ADisplay,
                                                          const std::string& AUser) {
  // This call makes the runtime folder and supplies its path; of the map it builds, only Qt's
  // platform and the runtime folder are answered.
  const auto environment = DeskEnvironment(ARoot, ADisplay);
  const nlohmann::json session{{"id", 2}, {"domain", "LAB"}, {"user", AUser}, {"state", "active"}, {"display", ADisplay}};
  ARoot.WriteFile("sim/sessions.json", nlohmann::json::array({session}).dump());
  return {{"QT_QPA_PLATFORM", "xcb"}, {"XDG_RUNTIME_DIR", environment.at("XDG_RUNTIME_DIR")}};
}

std::string LogsBelow(const std::string& AFolder) {
  std::string all;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(AFolder)) {
    // Files are appended in directory iteration order, which the standard leaves unspecified.
    if (entry.is_regular_file() && entry.path().extension() == ".log") {
      std::ifstream file(entry.path());
      all += std::string(std::istreambuf_iterator<char>(file), {});
    }
  }
  return all;
}

}  // namespace kestrum::testing
