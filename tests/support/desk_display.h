#pragma once
// What the tests of StationDesk on a display of their own share: the runtime
// folder it needs, its environment on the display, and what it logged.
#include <map>
#include <string>

#include "tests/support/temp_root.h"

namespace kestrum::testing {

// StationDesk's environment: the sim platform over the root, Qt on that X
// display, and a runtime folder "run" below the root (made, owner only).
std::map<std::string, std::string> DeskEnvironment(const TempRoot& ARoot, const std::string& ADisplay);
// A station service on the sim platform whose session 2 (domain "LAB", that
// user, active) is on that X display: the session written to sim/sessions.json,
// the runtime folder made; answers the service's environment for StationDesk
// to draw there.
std::map<std::string, std::string> DeskSessionEnvironment(const TempRoot& ARoot, const std::string& ADisplay,
                                                          const std::string& AUser);
// Every log file below the folder, one after the other.
std::string LogsBelow(const std::string& AFolder);

}  // namespace kestrum::testing
