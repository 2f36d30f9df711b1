#include "service/control/console_switch_guard.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "common/logger.h"
#include "platform/platform.h"

namespace kestrum {

namespace {

bool SetSwitchLocked(bool ALocked) {
  try {
    return platform::Current().ConsoleSwitch().SetSwitchLocked(ALocked);
  } catch (const std::exception& e) {
    TLogger::Fine(std::string("Console switch not available - ") + e.what());
    return false;
  }
}

}  // namespace

TConsoleSwitchGuard::TConsoleSwitchGuard(std::string AMarkerFile) : FMarkerFile(std::move(AMarkerFile)) {}

bool TConsoleSwitchGuard::Apply(bool ALocked) {
  // The marker is written before the lock and removed after the release, so it
  // is never missing while the kernel refuses switches.
  if (ALocked) {
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(FMarkerFile).parent_path(), error);
    std::ofstream(FMarkerFile) << "locked\n";
  }
  const bool done = SetSwitchLocked(ALocked);
  if (done && !ALocked) std::remove(FMarkerFile.c_str());
  return done;
}

void TConsoleSwitchGuard::Want(bool ALocked) {
  std::lock_guard lock(FLock);
  if (FLocked == ALocked) return;
  if (!Apply(ALocked)) return;
  FLocked = ALocked;
  TLogger::Info(ALocked ? "Console switching locked while the screen is locked" : "Console switching released");
}

void TConsoleSwitchGuard::ReleaseLeftover() {
  std::lock_guard lock(FLock);
  // Locked by this run already (the lock status restored at start): taken over,
  // never released in between.
  if (FLocked || !std::filesystem::exists(FMarkerFile)) return;
  TLogger::Info("Console switching was left locked by an earlier run; released");
  Apply(false);
  FLocked = false;
}

bool TConsoleSwitchGuard::Locked() const {
  std::lock_guard lock(FLock);
  return FLocked;
}

bool TConsoleSwitchGuard::Release(const std::string& AMarkerFile) {
  const bool done = SetSwitchLocked(false);
  if (done) std::remove(AMarkerFile.c_str());
  return done;
}

}  // namespace kestrum
