#pragma once
// Control of a service of the station by name: the configuration tool starts and
// stops the station service with these.
#include <functional>
#include <string>
#include <string_view>

namespace kestrum {

// The station service's name, for the service itself and the configuration tool.
inline constexpr const char* kStationServiceName = "KestrumStationKeeper";

class TServiceUtils {
 public:
  // The machine argument is kept for the callers' sake; only the local machine is served.
  static bool IsServiceInstalled(std::string_view sServiceName, std::string_view sMachine = {});
  // The manager's state number, 1 (stopped) to 7 (paused); 1 when it cannot be determined.
  static int ServiceGetStatus(std::string_view sServiceName, std::string_view sMachine = {});
  static std::string ServiceGetExecutable(std::string_view sServiceName, std::string_view sMachine = {});
  // Start and wait while start-pending; true when the last state is running.
  static bool ServiceStart(std::string_view aServiceName, std::string_view aMachine = {});
  // Stop and wait until stopped; true when the last state is stopped.
  static bool ServiceStop(std::string_view aServiceName, std::string_view aMachine = {});
  // The same two, with the reason of a failure (the service manager's, or the
  // state the service was left in) in AReason.
  static bool ServiceStart(std::string_view aServiceName, std::string& AReason);
  static bool ServiceStop(std::string_view aServiceName, std::string& AReason);

  // How long the waits sleep; tests replace it. Defaults to a real sleep.
  static void SetSleepFunction(std::function<void(int ms)> sleep);
  // The pause between two queries for a given wait hint.
  static int StartPollPause(unsigned waitHintMs);
  static int StopPollPause(unsigned waitHintMs);
  // The longest a start or stop waits in all, so a service that never leaves its
  // pending state cannot hang the caller.
  static constexpr int kMaxWaitMs = 60000;
};

}  // namespace kestrum
