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
// Every log file below the folder, one after the other.
std::string LogsBelow(const std::string& AFolder);

}  // namespace kestrum::testing
