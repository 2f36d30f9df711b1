#pragma once
// StationDesk's command line, as the service writes it: the service's port and
// the session's id (the service's numbering, so that both ends agree). The
// service's socket for StationDesk's account is at a place of its own.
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

// The service's socket for StationDesk's account, when there is one and
// StationDesk runs as that account (an X11 session); under Wayland StationDesk
// runs as the user, whom that socket refuses. Empty: the service's port.
std::string DeskServiceSocket(bool AWaylandSession);

// The lock file that keeps one StationDesk per session: in the user's runtime
// folder, else beside the log files.
std::string DeskLockFileName(std::uint32_t ASessionId);

}  // namespace kestrum
