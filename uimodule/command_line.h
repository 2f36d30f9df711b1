#pragma once
// StationDesk's command line, as the service writes it: the service's port and
// the session's id (the service's numbering, so that both ends agree).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrum {

struct TDeskCommandLine {
  // The default when absent or not a number.
  int ServicePort = 8087;
  // Nothing when absent or not a number: StationDesk then does not run.
  std::optional<std::uint32_t> SessionId;
};

// AArguments without the program name.
TDeskCommandLine ParseDeskCommandLine(const std::vector<std::string>& AArguments);

// The lock file that keeps one StationDesk per session: in the user's runtime
// folder, else beside the log files.
std::string DeskLockFileName(std::uint32_t ASessionId);

}  // namespace kestrum
