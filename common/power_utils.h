#pragma once
// Log off, restart and shut down the station.
#include <cstdint>
#include <functional>

namespace kestrum {

class TPowerUtils {
 public:
  // The id of the last active session in enumeration order; -1 when there is none
  // or the sessions cannot be listed.
  static std::int64_t GetActiveSessionId();
  // Ends the session without waiting; true on success.
  static bool LogOffComputer(std::uint32_t SessionId);
  // Logs off the active session; without one, asks the UI module to log its user
  // out when somebody is present (see SetNoSessionHooks).
  static bool LogOffComputer();
  static bool RestartComputer();
  static bool ShutdownComputer();

  // What LogOffComputer() does when no session is active. The service supplies
  // these (the UI-module connector and the event journal know whether a user is
  // present); without them nobody counts as present.
  struct TNoSessionHooks {
    std::function<bool()> IsUserPresent;
    std::function<void()> AskUIModuleToLogout;
    // Called before any session is logged off.
    std::function<void()> BeforeLogoff;
  };
  static void SetNoSessionHooks(TNoSessionHooks hooks);

 private:
  enum class TExitKind { Reboot, PowerOff };
  static bool ExitWindowsWithPrivilege(TExitKind AKind);
};

}  // namespace kestrum
