// The main service's exec guard: every start of a program on the watched
// filesystems is answered by the monitor's rule before the program runs. The
// key store's "ExecGuard"="0" turns it off; "ExecGuardMounts" lists the mount
// points to watch (separated by ";"; none: every local filesystem). Without the
// kernel's facility the monitor works alone, as before.
#include <fmt/format.h>

#include "common/logger.h"
#include "common/utils.h"
#include "platform/platform.h"
#include "service/host/main_service.h"

namespace kestrum {

namespace {

std::vector<std::string> MountPointList(const std::string& AText) {
  std::vector<std::string> points;
  std::size_t at = 0;
  while (at <= AText.size()) {
    const std::size_t end = std::min(AText.find(';', at), AText.size());
    const std::string point = Trim(std::string_view(AText).substr(at, end - at));
    if (!point.empty()) points.push_back(point);
    at = end + 1;
  }
  return points;
}

}  // namespace

void TMainService::ConnectExecGuard(TLicenseManagerContext& AMonitor) {
  if (TUtils::ReadRegistryKeyOr("ExecGuard", "1") == "0") {
    TLogger::Info("The exec guard is turned off in the key store");
    return;
  }
  TExecGuardContext guard;
  try {
    guard.Platform = &platform::Current().ExecGuard();
  } catch (const std::exception& e) {
    TLogger::Fine(std::string("No exec guard - ") + e.what());
    return;
  }
  TBeholder* beholder = FBeholder.get();
  guard.Decision.IsUserProcess = [beholder](const TProcessInfo& AProcess) { return beholder->IsUserProcess(AProcess); };
  guard.Decision.KillAll = [this] { return FKillAll.load(); };
  guard.Decision.VersionData = [](const std::string& APath) {
    return TBeholder::FilteredVersionData(platform::Current().VersionInfo(), APath);
  };
  guard.Options.MountPoints = MountPointList(TUtils::ReadRegistryKey("ExecGuardMounts"));
  guard.ShowMessage = [this](const std::string& AText, const std::string& ATitle, std::int64_t ASessionId,
                             const std::string& AHostname) {
    FMessenger->ShowMessage(AText, ATitle, ASessionId, AHostname);
  };
  FExecGuard = std::make_unique<TExecGuard>(std::move(guard));
  TExecGuard* made = FExecGuard.get();
  AMonitor.PublishSnapshot = [made](std::shared_ptr<const TAppControlSnapshot> ASnapshot) {
    made->Publish(std::move(ASnapshot));
  };
}

void TMainService::StartExecGuard() {
  if (FExecGuard) FExecGuard->Start();
}

void TMainService::StopExecGuard() {
  if (FExecGuard) FExecGuard->Stop();
}

}  // namespace kestrum
