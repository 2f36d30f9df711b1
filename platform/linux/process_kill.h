#pragma once
// Killing one process exactly: through a pidfd, so that a pid the system handed
// to a new process meanwhile is never hit.
#include <sys/types.h>

#include <cstdint>

namespace kestrum::platform {

// Kills the process if it is still the one that started at startTime (clock
// ticks after boot), then waits up to waitMs for it to end. True when it was
// killed and has ended within the wait; false when it was another process, gone
// already, not ours to kill, or still there after the wait.
bool KillProcess(pid_t pid, std::uint64_t startTime, int waitMs);

}  // namespace kestrum::platform
