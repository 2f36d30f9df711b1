#pragma once
// A session's environment as its user's processes see it: the environment that
// each process of the session was started with (/proc/<pid>/environ). Remote
// desktop agents put the client's name there, not into logind.
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kestrum::platform {

// Whether a process belongs to a logind session (by its logind id). The real
// answer comes from the process's cgroup; tests, whose processes are in no
// session, give their own.
using TSessionMembership = std::function<bool(pid_t pid, const std::string& logindId)>;
bool ProcessInLogindSession(pid_t pid, const std::string& logindId);

// What one look may cost: it runs at logon, while the user waits.
struct TEnvironmentScanLimits {
  std::size_t MaxProcesses = 64;             // processes of the session whose environment is read
  std::size_t MaxEnvironmentBytes = 256 * 1024;  // read of one process's environment
};

// The value of `name` from the first process (in pid order) that belongs to the
// session, is owned by uid and has the variable; nullopt when none has it or the
// name cannot be a variable's.
std::optional<std::string> FindSessionVariable(const std::string& logindId, uid_t uid, std::string_view name,
                                               const TSessionMembership& belongs,
                                               const TEnvironmentScanLimits& limits = {});

// The value of `name` in a block of NUL-terminated "NAME=value" entries; the first
// entry wins, a last entry without its NUL is incomplete and ignored.
std::optional<std::string> EnvironmentValue(std::string_view block, std::string_view name);

}  // namespace kestrum::platform
