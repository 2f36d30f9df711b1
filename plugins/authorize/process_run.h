#pragma once
// Programs the plug-in starts: an argument vector, never a shell; a fixed, small
// environment; standard input and output on /dev/null.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kestrum::authorize {

// Starts the program (AArgs[0] is its absolute path) in a session of its own and
// does not wait for it; true once it runs (the exec succeeded).
bool RunDetached(const std::vector<std::string>& AArgs);

// Runs the program and waits at most ALimit; its exit code, or nullopt when it
// could not start or had to be killed.
std::optional<int> RunAndWait(const std::vector<std::string>& AArgs, std::chrono::milliseconds ALimit);

}  // namespace kestrum::authorize
