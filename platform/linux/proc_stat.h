#pragma once
// Small readers of /proc: a process's stat line (state, start time), its owner,
// its executable, and the boot time that turns start ticks into a date.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrum::platform::proc {

struct TProcStat {
  std::string Name;             // the command name (field 2); exec changes it
  char State = '?';             // 'R', 'S', ... 'Z' for a process that ended and waits to be reaped
  std::uint64_t StartTime = 0;  // clock ticks after boot (field 22)
  pid_t Parent = 0;             // field 4
};

// The fields of a /proc/<pid>/stat line; the command name in parentheses may hold
// spaces and parentheses itself, so the fields are counted after its last ')'.
std::optional<TProcStat> ParseStat(std::string_view line);
// The real uid (first number of "Uid:") of a /proc/<pid>/status text.
std::optional<uid_t> ParseRealUid(std::string_view status);
// "btime" of a /proc/stat text: the boot as seconds since 1970.
std::optional<std::int64_t> ParseBootTime(std::string_view stat);

// Reads /proc/<pid>/stat relative to an open /proc folder; nullopt when the
// process is gone (or /proc cannot be read).
std::optional<TProcStat> ReadStat(int procFolder, pid_t pid);
std::optional<TProcStat> ReadStat(pid_t pid);
// The real uid from /proc/<pid>/status; nullopt when the process is gone.
std::optional<uid_t> ReadRealUid(int procFolder, pid_t pid);
// The target of /proc/<pid>/exe without the " (deleted)" mark of a replaced file;
// empty when it cannot be read (kernel threads, other users' processes).
std::string ReadExecutablePath(int procFolder, pid_t pid);

// The file behind /proc/<pid>/exe: the one the process runs, also after it was
// deleted or replaced on disk. nullopt when it cannot be read (kernel threads,
// other users' processes without root, a process that is gone).
struct TExecutableId {
  std::uint64_t Device = 0;
  std::uint64_t Inode = 0;
  bool operator==(const TExecutableId&) const = default;
};
std::optional<TExecutableId> ReadExecutableId(int procFolder, pid_t pid);

// The boot time (cached after the first read) and the clock's ticks per second.
std::int64_t BootTime();
long ClockTicksPerSecond();
// Seconds since 1970 of a start time in ticks; 0 when the boot time is unknown.
std::int64_t StartTimeToUnix(std::uint64_t startTicks);

}  // namespace kestrum::platform::proc
