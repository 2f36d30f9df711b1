#pragma once
// The tool's entry in the desktop's settings: a desktop entry that starts it
// through pkexec. "register_cp" writes the administrator's own copy in the local
// applications folder (which takes precedence over a packaged entry of the same
// name); "unregister_cp" removes only that copy, never the packaged one.
#include <string>
#include <string_view>

namespace kestrum {

class TControlPanel {
 public:
  static constexpr std::string_view kEntryFileName = "kestrum-manager.desktop";

  // "<root>/usr/local/share/applications/kestrum-manager.desktop".
  static std::string LocalEntryPath();
  // The entry that starts AProgram (a full path) as root through pkexec.
  static std::string EntryText(std::string_view AProgram);

  // Writes the entry for the running program (readable by everyone); raises
  // std::runtime_error (platform::PlatformError) when it cannot be written.
  static void Register();
  // Removes the local entry; a missing one is no error. Raises when it exists
  // and cannot be removed.
  static void Unregister();
};

}  // namespace kestrum
