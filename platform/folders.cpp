/*
 * Maps the real system's absolute paths below a machine root taken from KESTRUM_ROOT, so every
 * fixed path the programs use moves with it. The executable's own location is read from /proc and
 * is never moved.
 */
#include "platform/folders.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace kestrum::platform {

Folders::Folders(std::string root) : FRoot(std::move(root)) {
  while (!FRoot.empty() && FRoot.back() == '/') FRoot.pop_back();
}

Folders Folders::FromEnvironment() {
  const char* root = std::getenv("KESTRUM_ROOT");
  // An unset variable gives the real root.
  return Folders(root ? root : "");
}

std::string Folders::Path(std::string_view absolute) const {
  std::string path(absolute);
  // A relative input gets a leading slash: with root "/tmp/r", "etc/x" and "/etc/x" both give
  // "/tmp/r/etc/x".
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  return FRoot + path;
}

std::string Folders::ProgramDataFolder() const { return Path("/var/lib/Kestrum Inc/Kestrum Guard/"); }

std::string Folders::KeyStoreFile() const { return Path("/etc/kestrum-guard/registry.reg"); }

std::string Folders::UnitFolder() const { return Path("/etc/systemd/system/"); }

std::string Folders::SimFolder() const { return Path("/sim/"); }

std::string Folders::ExecutablePath() {
  std::error_code ec;
  const auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  // On failure the path is empty, and ProgramFolder then falls back to "./".
  return ec ? std::string() : path.string();
}

std::string Folders::ProgramFolder() {
  const std::string exe = ExecutablePath();
  const auto slash = exe.rfind('/');
  // "/usr/bin/kg" gives "/usr/bin/", keeping the trailing slash.
  return slash == std::string::npos ? std::string("./") : exe.substr(0, slash + 1);
}

}  // namespace kestrum::platform
