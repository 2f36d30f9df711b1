#pragma once
// Keeps the machine's virtual consoles from switching while the station's own
// screen shows a lock: a text console beside the lock would be a way round it.
// The switch lock is the kernel's, machine-wide, and outlives the service: a
// marker file remembers it, so that a service that ended without releasing it
// releases it at its next start (and the unit's stop hook releases it at once).
#include <mutex>
#include <string>

namespace kestrum {

class TConsoleSwitchGuard {
 public:
  // AMarkerFile: present while the switch is locked.
  explicit TConsoleSwitchGuard(std::string AMarkerFile);

  // Locks or releases as wanted; nothing when it already is so. A failed
  // request is tried again at the next call. Thread-safe.
  void Want(bool ALocked);
  // At start: a lock left by an earlier service process is released, unless
  // this one has locked it already.
  void ReleaseLeftover();
  bool Locked() const;

  // The machine-wide release without a guard object (the unit's stop hook).
  static bool Release(const std::string& AMarkerFile);

 private:
  bool Apply(bool ALocked);

  const std::string FMarkerFile;
  mutable std::mutex FLock;
  bool FLocked = false;
};

}  // namespace kestrum
