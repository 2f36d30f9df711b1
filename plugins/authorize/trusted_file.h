#pragma once
// Files the plug-in acts on must be root's: a regular file (not a symbolic link)
// owned by root, in a folder owned by root, neither writable by group or others.
#include <cstddef>
#include <optional>
#include <string>

namespace kestrum::authorize {

// The machine root: KESTRUM_ROOT without a trailing slash ("" for "/").
std::string MachineRoot();

// Why the file may not be trusted; nullopt when it may.
std::optional<std::string> TrustProblem(const std::string& APath);

// The whole file when it is trusted and at most AMaxSize bytes; nullopt (and a
// warning in the system log, unless it is simply missing and AMissingIsQuiet)
// otherwise.
std::optional<std::string> ReadTrustedFile(const std::string& APath, std::size_t AMaxSize, bool AMissingIsQuiet);

// A warning in the system log, tagged with the plug-in's name.
void Warn(const std::string& AText);

}  // namespace kestrum::authorize
