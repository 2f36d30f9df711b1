#pragma once
// The runtime folder of a simulated session. A real session gets one from its
// login manager (/run/user/<uid>, the user's, mode 0700) and its programs find it
// in XDG_RUNTIME_DIR; programs started in a simulated session get one of their
// own below the machine root, so that they behave as in a real session.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/folders.h"

namespace kestrum::platform::sim {

// "<root>/sim/run/<session>", without a trailing slash: created when missing
// (its parents too), the caller's, mode 0700. An existing one must be a folder
// of the caller's, not a link; its mode is set to 0700. Raises PlatformError.
std::string SessionRuntimeFolder(const Folders& folders, std::uint32_t session);

// This process's environment ("NAME=value") with each variable set to its value,
// replaced where it was, added at the end otherwise.
std::vector<std::string> EnvironmentWith(const std::map<std::string, std::string>& variables);

}  // namespace kestrum::platform::sim
