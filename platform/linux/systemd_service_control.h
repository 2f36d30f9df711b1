#pragma once
// Services as systemd units: "<name>.service" in the unit folder below the
// machine root, started, stopped and queried over systemd's D-Bus API; the
// running service reports its state with sd_notify.
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/folders.h"
#include "platform/linux/bus_connection.h"
#include "platform/service_control.h"

namespace kestrum::platform {

class TSystemdServiceControl : public IServiceControl {
 public:
  // busAddress: empty means the system bus. A start or stop waits at most
  // jobTimeout for its job (longer than systemd's own default start time-out of
  // 90 s, so that the manager's verdict comes first).
  TSystemdServiceControl(Folders folders, std::string busAddress,
                         std::chrono::milliseconds jobTimeout = std::chrono::seconds(120));

  bool IsInstalled(std::string_view name) override;
  std::optional<TServiceStatusInfo> QueryStatus(std::string_view name) override;
  std::string GetExecutable(std::string_view name) override;
  TServiceRequestResult RequestStart(std::string_view name) override;
  TServiceRequestResult RequestStop(std::string_view name) override;
  TServiceRequestResult RequestRestart(std::string_view name) override;
  // The unit's RestartSec, rounded up to whole seconds.
  std::optional<int> RestartDelaySeconds(std::string_view name) override;
  // StartTransientUnit: Type=exec (the job ends once the program runs), the
  // unit collected when it ends, whatever its outcome.
  TServiceRequestResult StartTransient(const TTransientUnit& unit) override;
  void Install(const TServiceDefinition& definition) override;
  void Uninstall(std::string_view name) override;
  void ReportStatus(TServiceState state, std::string_view text) override;
  // systemd's file-descriptor store (FDSTORE=1 with FDNAME, the unit's
  // FileDescriptorStoreMax=): what is stored goes back to the next run of the
  // service on its descriptors from 3 (sd_listen_fds), read once and taken
  // from the environment, so no program the service starts sees them.
  bool KeepListener(std::string_view AName, int ADescriptor) override;
  std::optional<int> TakeKeptListener(std::string_view AName, int APort) override;

  // The unit file written for a definition (public for the tests and the packaging).
  static std::string UnitFileText(const TServiceDefinition& definition);

 private:
  std::string UnitFilePath(std::string_view name) const;
  std::string WantsLinkPath(std::string_view name) const;
  TServiceRequestResult RunJob(const char* method, std::string_view name);
  // A failed reload is reported (ReportProblem): the unit is written all the same.
  void ReloadManager();

  Folders FFolders;
  bool FExplicitBus;
  TBusConnection FBus;
  std::chrono::milliseconds FJobTimeout;
  std::mutex FKeptLock;
  bool FKeptRead = false;
  std::vector<std::pair<std::string, int>> FKept;  // name, descriptor: handed back, not yet taken
};

}  // namespace kestrum::platform
