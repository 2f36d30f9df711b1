#pragma once
// The system's service manager: install, remove, start, stop and query a service
// by name, and the running service's own status reports.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

namespace kestrum::platform {

// The service manager's state numbers.
enum class TServiceState : int {
  Stopped = 1,
  StartPending = 2,
  StopPending = 3,
  Running = 4,
  ContinuePending = 5,
  PausePending = 6,
  Paused = 7,
};

struct TServiceStatusInfo {
  TServiceState State = TServiceState::Stopped;
  std::uint32_t WaitHintMs = 0;
  std::uint32_t CheckPoint = 0;
};

// The outcome of a start or stop: done, or why not in the service manager's words.
struct TServiceRequestResult {
  bool Done = false;
  std::string Error;
  explicit operator bool() const { return Done; }
  static TServiceRequestResult Success() { return {true, {}}; }
  static TServiceRequestResult Failure(std::string error) { return {false, std::move(error)}; }
};

struct TServiceDefinition {
  std::string Name;          // "KestrumStationKeeper"
  std::string DisplayName;   // "Kestrum Guard Service"
  std::string Description;
  std::string Executable;    // full path
  bool AutoStart = true;
  int RestartDelaySeconds = 60;  // restart on failure, for ever
  // Arguments of the executable run once the service has stopped, however it
  // ended (releasing what a killed service could not); none: nothing is run.
  std::vector<std::string> StopPostArguments;
};

// A program the manager runs once as a unit of its own (root's, outside the
// caller's unit), so that it goes on when the caller's service is stopped or
// restarted (an installer that replaces the service's programs).
struct TTransientUnit {
  std::string Name;                    // the unit's name, "<name>.service"; letters, digits, "-_.:@"
  std::string Description;
  std::vector<std::string> Arguments;  // the program's full path first; an argument vector, never a shell line
};

class IServiceControl {
 public:
  virtual ~IServiceControl() = default;
  virtual bool IsInstalled(std::string_view name) = 0;
  // nullopt when the state cannot be determined.
  virtual std::optional<TServiceStatusInfo> QueryStatus(std::string_view name) = 0;
  // The service's executable from its configuration; empty on failure.
  virtual std::string GetExecutable(std::string_view name) = 0;
  // Start or stop through the manager and wait for the outcome of its job: Done
  // only when the manager carried it out (a request that was merely queued, or a
  // job that failed, is a failure with the manager's reason).
  virtual TServiceRequestResult RequestStart(std::string_view name) = 0;
  virtual TServiceRequestResult RequestStop(std::string_view name) = 0;
  // Stop and start again as one job of the manager, which carries it out even
  // when the caller is among the processes the stop ends (the service's own
  // restart helper). A manager that cannot restart says so.
  virtual TServiceRequestResult RequestRestart(std::string_view name);
  // The pause the manager makes before it restarts the service after a failure;
  // nullopt when it cannot be read.
  virtual std::optional<int> RestartDelaySeconds(std::string_view name);
  // Starts the unit and waits until its program runs (not until it ends): Done
  // when the manager started it. A manager that cannot says so.
  virtual TServiceRequestResult StartTransient(const TTransientUnit& unit);
  // Raise PlatformError with the system's text on failure (an existing service
  // when installing, a missing one when removing).
  virtual void Install(const TServiceDefinition& definition) = 0;
  virtual void Uninstall(std::string_view name) = 0;
  // The running service tells the manager its state.
  virtual void ReportStatus(TServiceState state, std::string_view text) = 0;

  // Listening sockets the manager keeps for the running service while it is
  // restarted, so that no other program can take their port meanwhile.
  // Hands a copy of the socket to the manager under AName, in place of any it
  // kept under that name; false when the manager keeps none (not run by one).
  virtual bool KeepListener(std::string_view AName, int ADescriptor);
  // The socket kept under AName at the previous run, when it is a listening TCP
  // socket on APort; the caller owns it. Nothing otherwise: a socket kept on
  // another port (the port changed) is closed and dropped from the store.
  virtual std::optional<int> TakeKeptListener(std::string_view AName, int APort);
};

}  // namespace kestrum::platform
