#include "manager/control_panel.h"

#include <filesystem>
#include <stdexcept>

#include "common/logger.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace kestrum {

namespace {

// A word of an Exec line: quoted when it holds anything but plain characters,
// with the escapes desktop entries ask for inside quotes, and
// "%" doubled (field codes).
std::string ExecWord(std::string_view AWord) {
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`%=";
  std::string escaped;
  bool quote = false;
  for (const char c : AWord) {
    if (kReserved.find(c) != std::string_view::npos) quote = true;
    if (c == '"' || c == '`' || c == '$' || c == '\\') escaped += '\\';
    if (c == '%') escaped += '%';
    escaped += c;
  }
  if (!quote) return escaped;
  // Inside the key file a backslash is itself escaped.
  std::string keyValue;
  for (const char c : escaped) {
    if (c == '\\') keyValue += '\\';
    keyValue += c;
  }
  return "\"" + keyValue + "\"";
}

}  // namespace

std::string TControlPanel::LocalEntryPath() {
  return platform::Current().GetFolders().Path("/usr/local/share/applications/") + std::string(kEntryFileName);
}

std::string TControlPanel::EntryText(std::string_view AProgram) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Kestrum Guard\n"
         "GenericName=Kestrum Guard Settings\n"
         "Comment=Configures Kestrum Guard\n"
         "Exec=pkexec " + ExecWord(AProgram) + "\n"
         "Icon=preferences-system\n"
         "Terminal=false\n"
         "Categories=Settings;\n"
         "Keywords=lab;station;server;registration;\n";
}

void TControlPanel::Register() {
  const std::string path = LocalEntryPath();
  TLogger::Info("Registering the desktop entry " + path);
  platform::ReplaceFileAtomically(path, EntryText(platform::Folders::ExecutablePath()), "cpl");
  // The file is written private; the menu of every user must read it.
  std::filesystem::permissions(path,
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                   std::filesystem::perms::group_read | std::filesystem::perms::others_read,
                               std::filesystem::perm_options::replace);
}

void TControlPanel::Unregister() {
  const std::string path = LocalEntryPath();
  TLogger::Info("Removing the desktop entry " + path);
  std::error_code ec;
  if (!std::filesystem::remove(path, ec) && ec) {
    throw std::runtime_error("Cannot remove " + path + ": " + ec.message());
  }
}

}  // namespace kestrum
