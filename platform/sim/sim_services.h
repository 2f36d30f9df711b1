#pragma once
// The simulated service manager: service records in sim/services.json.
#include "platform/folders.h"
#include "platform/service_control.h"
#include "platform/sim/sim_files.h"

namespace kestrum::platform::sim {

class TSimServiceControl : public IServiceControl {
 public:
  explicit TSimServiceControl(const Folders& folders);
  bool IsInstalled(std::string_view name) override;
  std::optional<TServiceStatusInfo> QueryStatus(std::string_view name) override;
  std::string GetExecutable(std::string_view name) override;
  // Recorded as {"action":"service","name":...,"op":"start"|"stop"}.
  // A service that is not installed is a failure with the system's text.
  TServiceRequestResult RequestStart(std::string_view name) override;
  TServiceRequestResult RequestStop(std::string_view name) override;
  // Recorded as {"action":"service","name":...,"op":"restart"}; the service runs after.
  TServiceRequestResult RequestRestart(std::string_view name) override;
  // The record's "restart_delay_seconds".
  std::optional<int> RestartDelaySeconds(std::string_view name) override;
  // Recorded as {"action":"transient","name":...,"args":[...]}; a program that
  // exists is then started for real as the caller, on its own (it outlives the
  // caller), as systemd would run it.
  TServiceRequestResult StartTransient(const TTransientUnit& unit) override;
  void Install(const TServiceDefinition& definition) override;
  void Uninstall(std::string_view name) override;
  // Recorded as {"action":"keep_listener","name":...,"port":...} (the socket's
  // port; 0 when it is no listening TCP socket); a simulated station keeps none.
  bool KeepListener(std::string_view AName, int ADescriptor) override;
  // Written to sim/service_status.json: {"state":"running","text":...}.
  void ReportStatus(TServiceState state, std::string_view text) override;

 private:
  // The record of the service (names compare without case); nullopt when not installed.
  std::optional<json> Find(std::string_view name);
  TServiceRequestResult Request(std::string_view name, TServiceState state, const char* op);

  const Folders& FFolders;
  std::string FPath;
  TJsonFile<std::optional<json>> FRecords;
};

// "stopped", "start_pending", ... "paused"; nullopt for any other text.
std::optional<TServiceState> ParseServiceState(std::string_view text);
const char* ServiceStateName(TServiceState state);

}  // namespace kestrum::platform::sim
