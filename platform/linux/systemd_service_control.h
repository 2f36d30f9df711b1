#pragma once
// Services as systemd units: "<name>.service" in the unit folder below the
// machine root, started, stopped and queried over systemd's D-Bus API; the
// running service reports its state with sd_notify.
#include <optional>
#include <string>

#include "platform/folders.h"
#include "platform/linux/bus_connection.h"
#include "platform/service_control.h"

namespace kestrum::platform {

class TSystemdServiceControl : public IServiceControl {
 public:
  // busAddress: empty means the system bus.
  TSystemdServiceControl(Folders folders, std::string busAddress);

  bool IsInstalled(std::string_view name) override;
  std::optional<TServiceStatusInfo> QueryStatus(std::string_view name) override;
  std::string GetExecutable(std::string_view name) override;
  bool RequestStart(std::string_view name) override;
  bool RequestStop(std::string_view name) override;
  void Install(const TServiceDefinition& definition) override;
  void Uninstall(std::string_view name) override;
  void ReportStatus(TServiceState state, std::string_view text) override;

  // The unit file written for a definition (public for the tests and the packaging).
  static std::string UnitFileText(const TServiceDefinition& definition);

 private:
  std::string UnitFilePath(std::string_view name) const;
  std::string WantsLinkPath(std::string_view name) const;
  void ReloadManager();

  Folders FFolders;
  bool FExplicitBus;
  TBusConnection FBus;
};

}  // namespace kestrum::platform
