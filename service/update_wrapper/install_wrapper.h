#pragma once
// The install wrapper's work: run the installer the service downloaded into
// the update folder with a fixed argument vector ("dpkg -i <file>" for a
// Debian package, "/bin/sh <file>" for a script; never a shell line), and
// leave the ".ok" marker with the update id (taken from the ".start" marker
// the service wrote) only when the installer succeeded.
#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/processes.h"

namespace kestrum {

inline constexpr const char* kDpkgProgram = "/usr/bin/dpkg";
inline constexpr const char* kShellProgram = "/bin/sh";

struct TInstallWrapperContext {
  // Runs the installer to its end; empty: the platform's RunCaptured.
  std::function<platform::TCapturedRun(const platform::TLaunchRequest&)> Run;
  // What the installer printed and what the wrapper says (the unit's journal).
  std::ostream& Log;
  // An installer that has not ended by then is killed and counts as failed.
  std::chrono::milliseconds Timeout = std::chrono::minutes(30);
};

// The installer's command for a file of the update folder; empty when the
// file's name names no installer kind.
std::vector<std::string> InstallerCommand(const std::string& AInstallerPath);

// The exit code: 0 when the installer succeeded and ".ok" was written, 1 when
// it failed or could not run, 2 for an argument that names no installer or an
// installer without its ".start" marker.
int RunInstallWrapper(const std::string& AInstallerPath, TInstallWrapperContext& AContext);

}  // namespace kestrum
