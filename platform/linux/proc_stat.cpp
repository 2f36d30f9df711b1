/*
 * Reads small /proc files into fixed stack buffers and parses them with hand-written field
 * scanners, returning nullopt or an empty text when a file is gone or does not parse. ParseStat
 * counts fields only after the last ')' of the command name. BootTime reads /proc/stat once per
 * process and caches the result; StartTimeToUnix combines it with the clock's tick rate to turn a
 * stat start time into seconds since 1970.
 */
#include "platform/linux/proc_stat.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

namespace kestrum::platform::proc {

namespace {

constexpr std::string_view kDeleted = " (deleted)";

// Reads a small /proc file whole into the buffer (these files are made in one
// piece by the kernel, so one read gives a consistent text); -1 when it cannot.
ssize_t ReadSmallFile(int folder, const char* relative, char* buffer, std::size_t size) {
  const int fd = ::openat(folder, relative, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t count = 0;
  do {
    count = ::read(fd, buffer, size);
  } while (count < 0 && errno == EINTR);
  ::close(fd);
  return count;
}

// Accepts only 1 to 20 decimal digits: a sign, a space, an empty text or a longer one gives
// nullopt.
std::optional<std::uint64_t> ParseNumber(std::string_view text) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// Skips leading spaces and tabs, takes everything up to the next space, tab or newline, and moves
// rest past it. Example: rest " S 1 2" gives "S" and leaves " 1 2". At the end of the text it
// gives an empty field, which ParseNumber rejects.
std::string_view NextField(std::string_view& rest) {
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  std::size_t end = 0;
  while (end < rest.size() && rest[end] != ' ' && rest[end] != '\t' && rest[end] != '\n') ++end;
  const std::string_view field = rest.substr(0, end);
  rest.remove_prefix(end);
  return field;
}

// The value of a "Name:" line of a text made of such lines; nullopt when absent.
std::optional<std::string_view> LineValue(std::string_view text, std::string_view name) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    // A line must be longer than the name, so a bare "Uid:" is passed over. The value keeps its
    // leading whitespace, which NextField skips.
    if (line.size() > name.size() && line.compare(0, name.size(), name) == 0) return line.substr(name.size());
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace

std::optional<TProcStat> ParseStat(std::string_view line) {
  const std::size_t open = line.find('(');
  const std::size_t close = line.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  // rest begins just after ')', so the first NextField gives field 3.
  std::string_view rest = line.substr(close + 1);
  // Field 3 is the state; the start time is field 22, 19 fields later.
  const std::string_view state = NextField(rest);
  if (state.size() != 1) return std::nullopt;
  const auto parent = ParseNumber(NextField(rest));
  std::string_view field;
  // Eighteen calls read fields 5 through 22, leaving field 22 (the start time). On a short line
  // the field is empty and the parse fails.
  for (int index = 5; index <= 22; ++index) field = NextField(rest);
  const auto start = ParseNumber(field);
  if (!start || !parent) return std::nullopt;
  return TProcStat{std::string(line.substr(open + 1, close - open - 1)), state.front(), *start,
                   static_cast<pid_t>(*parent)};
}

std::optional<uid_t> ParseRealUid(std::string_view status) {
  const auto value = LineValue(status, "Uid:");
  if (!value) return std::nullopt;
  std::string_view rest = *value;
  const auto uid = ParseNumber(NextField(rest));
  // The bound keeps the value within a 32-bit uid before the cast.
  if (!uid || *uid > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<uid_t>(*uid);
}

std::optional<std::int64_t> ParseBootTime(std::string_view stat) {
  const auto value = LineValue(stat, "btime ");
  if (!value) return std::nullopt;
  std::string_view rest = *value;
  const auto seconds = ParseNumber(NextField(rest));
  if (!seconds) return std::nullopt;
  return static_cast<std::int64_t>(*seconds);
}

std::optional<TProcStat> ReadStat(int procFolder, pid_t pid) {
  // 32 bytes hold the longest form of "/proc/", a signed int pid and "/status".
  char relative[32];
  std::snprintf(relative, sizeof relative, "%d/stat", static_cast<int>(pid));
  char buffer[1024];
  const ssize_t count = ReadSmallFile(procFolder, relative, buffer, sizeof buffer);
  // A count of 0 (an empty read) is treated the same as a process that is gone.
  if (count <= 0) return std::nullopt;
  return ParseStat(std::string_view(buffer, static_cast<std::size_t>(count)));
}

std::optional<TProcStat> ReadStat(pid_t pid) {
  char relative[32];
  std::snprintf(relative, sizeof relative, "/proc/%d/stat", static_cast<int>(pid));
  char buffer[1024];
  const ssize_t count = ReadSmallFile(AT_FDCWD, relative, buffer, sizeof buffer);
  if (count <= 0) return std::nullopt;
  return ParseStat(std::string_view(buffer, static_cast<std::size_t>(count)));
}

std::optional<uid_t> ReadRealUid(int procFolder, pid_t pid) {
  char relative[32];
  std::snprintf(relative, sizeof relative, "%d/status", static_cast<int>(pid));
  char buffer[4096];
  const ssize_t count = ReadSmallFile(procFolder, relative, buffer, sizeof buffer);
  if (count <= 0) return std::nullopt;
  return ParseRealUid(std::string_view(buffer, static_cast<std::size_t>(count)));
}

std::string ReadExecutablePath(int procFolder, pid_t pid) {
  char relative[32];
  std::snprintf(relative, sizeof relative, "%d/exe", static_cast<int>(pid));
  char buffer[4096];
  const ssize_t length = ::readlinkat(procFolder, relative, buffer, sizeof buffer);
  // A length equal to the buffer size may be a cut-off target, so it counts as unreadable.
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer) return {};
  std::string path(buffer, static_cast<std::size_t>(length));
  // Example: "/usr/bin/app (deleted)" becomes "/usr/bin/app". A path that is only " (deleted)" is
  // kept as it is.
  if (path.size() > kDeleted.size() && path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    path.resize(path.size() - kDeleted.size());
  }
  return path;
}

std::optional<TExecutableId> ReadExecutableId(int procFolder, pid_t pid) {
  char relative[32];
  std::snprintf(relative, sizeof relative, "%d/exe", static_cast<int>(pid));
  struct stat info {};
  // Flags of 0 make fstatat follow the link, so device and inode are those of the executable
  // itself, not of the link.
  if (::fstatat(procFolder, relative, &info, 0) != 0) return std::nullopt;
  return TExecutableId{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

std::int64_t BootTime() {
  // call_once makes concurrent first callers wait for one read. A failed read leaves boot at 0 for
  // the rest of the process and is never tried again.
  static std::once_flag once;
  static std::int64_t boot = 0;
  std::call_once(once, [] {
    // The interrupt counters come before "btime" and can be long on large machines.
    const int fd = ::open("/proc/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    std::string text;
    char buffer[16384];
    for (;;) {
      const ssize_t count = ::read(fd, buffer, sizeof buffer);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) break;
      text.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(fd);
    if (const auto seconds = ParseBootTime(text)) boot = *seconds;
  });
  return boot;
}

long ClockTicksPerSecond() {
  static const long ticks = [] {
    const long value = ::sysconf(_SC_CLK_TCK);
    // Falls back to 100 ticks per second when sysconf gives no positive value.
    return value > 0 ? value : 100;
  }();
  return ticks;
}

std::int64_t StartTimeToUnix(std::uint64_t startTicks) {
  const std::int64_t boot = BootTime();
  // Example: boot 1000, startTicks 250 and 100 ticks per second give 1002; integer division drops
  // the fraction of a second.
  if (boot == 0) return 0;
  return boot + static_cast<std::int64_t>(startTicks / static_cast<std::uint64_t>(ClockTicksPerSecond()));
}

}  // namespace kestrum::platform::proc
