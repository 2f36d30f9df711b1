#include "service/update_wrapper/install_wrapper.h"

#include <filesystem>
#include <stop_token>
#include <system_error>

#include "common/plain_name.h"
#include "common/update_markers.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace kestrum {

std::vector<std::string> InstallerCommand(const std::string& AInstallerPath) {
  switch (InstallerKindOf(std::filesystem::path(AInstallerPath).filename().string())) {
    case TInstallerKind::DebianPackage:
      return {kDpkgProgram, "-i", AInstallerPath};
    case TInstallerKind::Script:
      return {kShellProgram, AInstallerPath};
    case TInstallerKind::None:
      break;
  }
  return {};
}

int RunInstallWrapper(const std::string& AInstallerPath, TInstallWrapperContext& AContext) {
  const std::filesystem::path path(AInstallerPath);
  const std::string fileName = path.filename().string();
  const std::vector<std::string> command = InstallerCommand(AInstallerPath);
  if (!path.is_absolute() || !IsPlainBaseName(fileName) || command.empty()) {
    AContext.Log << "kestrum-install: " << AInstallerPath << " is no installer (a full path ending in .deb or .sh)\n";
    return 2;
  }
  std::string error;
  const auto start = ReadUpdateMarker(WithExtension(AInstallerPath, kStartMarker), error);
  if (!start || start->Id.empty()) {
    AContext.Log << "kestrum-install: the update's start marker cannot be read: " << error << "\n";
    return 2;
  }
  const std::string okMarker = WithExtension(AInstallerPath, kOkMarker);
  std::error_code ignored;
  std::filesystem::remove(okMarker, ignored);  // an earlier run's success is not this one's

  platform::TLaunchRequest request;
  request.Program = command.front();
  request.Arguments.assign(command.begin() + 1, command.end());
  platform::TCapturedRun run;
  try {
    run = AContext.Run ? AContext.Run(request)
                       : platform::Current().Processes().RunCaptured(request, AContext.Timeout, std::stop_token());
  } catch (const std::exception& e) {
    AContext.Log << "kestrum-install: cannot start " << request.Program << ": " << e.what() << "\n";
    return 1;
  }
  AContext.Log << run.Output << run.Errors;
  if (!run.Finished || run.ExitCode != 0) {
    AContext.Log << "kestrum-install: update " << start->Id << " failed: "
                 << (run.Finished ? "the installer exited with " + std::to_string(run.ExitCode)
                                  : std::string("the installer did not end in time"))
                 << "\n";
    return 1;
  }
  try {
    platform::ReplaceFileAtomically(okMarker, UpdateMarkerText(start->Id, fileName), ".marker-");
  } catch (const std::exception& e) {
    AContext.Log << "kestrum-install: update " << start->Id << " installed, but its marker cannot be written: "
                 << e.what() << "\n";
    return 1;
  }
  AContext.Log << "kestrum-install: update " << start->Id << " installed\n";
  return 0;
}

}  // namespace kestrum
