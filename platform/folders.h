#pragma once
// Machine-wide places. Every absolute path the system uses is taken below the
// machine root (KESTRUM_ROOT, default "/"), so that tests and non-root runs work
// inside a temporary folder.
#include <string>
#include <string_view>

namespace kestrum::platform {

class Folders {
 public:
  // root: the machine root; empty or "/" means the real root.
  explicit Folders(std::string root);
  // From KESTRUM_ROOT.
  static Folders FromEnvironment();

  // The machine root without a trailing slash ("" for the real root).
  const std::string& Root() const { return FRoot; }
  // An absolute path of the real system, moved below the machine root.
  std::string Path(std::string_view absolute) const;

  // "<root>/var/lib/Kestrum Inc/Kestrum Guard/", with the trailing slash.
  std::string ProgramDataFolder() const;
  // "<root>/etc/kestrum-guard/registry.reg".
  std::string KeyStoreFile() const;
  // "<root>/etc/systemd/system/".
  std::string UnitFolder() const;
  // "<root>/sim/": the simulated station's state.
  std::string SimFolder() const;

  // Folder of the running executable, with a trailing slash (not below the root:
  // it is where the process really is).
  static std::string ProgramFolder();
  // Full path of the running executable.
  static std::string ExecutablePath();

 private:
  std::string FRoot;
};

}  // namespace kestrum::platform
