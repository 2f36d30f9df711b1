/*
 * Finds a variable in the start-up environments of one user's processes in a logind session.
 * ListProcesses gives every numeric /proc entry in pid order. FindSessionVariable keeps those
 * owned by the uid and accepted by the membership test, reads each one's environ up to a byte
 * limit, and returns the first match from EnvironmentValue. Processes that vanish or cannot be
 * read are skipped, not treated as errors.
 */
#include "platform/linux/session_environment.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <systemd/sd-login.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

namespace kestrum::platform {

namespace {

std::vector<pid_t> ListProcesses() {
  std::vector<pid_t> pids;
  std::unique_ptr<DIR, int (*)(DIR*)> folder(opendir("/proc"), closedir);
  if (!folder) return pids;
  while (const dirent* entry = readdir(folder.get())) {
    const std::string_view name(entry->d_name);
    // At most 9 digits, so the value always fits a pid_t; names such as "self" are skipped.
    if (name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
    pids.push_back(static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10)));
  }
  // readdir gives no order; sorting makes the first match the lowest pid.
  std::sort(pids.begin(), pids.end());
  return pids;
}

// The owner of a process is the owner of its /proc entry; a process that took
// other rights (set-user-id) shows as root's and is not the user's.
bool OwnedBy(pid_t pid, uid_t uid) {
  struct stat info {};
  return stat(("/proc/" + std::to_string(pid)).c_str(), &info) == 0 && info.st_uid == uid;
}

bool ValidName(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// The process's start-up environment, at most `limit` bytes (an entry cut there
// has no NUL and so counts as incomplete); nullopt when it cannot be read (gone,
// or not ours to read).
std::optional<std::string> ReadEnvironment(pid_t pid, std::size_t limit) {
  const int file = open(("/proc/" + std::to_string(pid) + "/environ").c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return std::nullopt;
  std::string block;
  char buffer[16384];
  while (block.size() < limit) {
    const ssize_t count = read(file, buffer, std::min(sizeof buffer, limit - block.size()));
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      close(file);
      return std::nullopt;
    }
    if (count == 0) break;
    block.append(buffer, static_cast<std::size_t>(count));
  }
  close(file);
  return block;
}

}  // namespace

bool ProcessInLogindSession(pid_t pid, const std::string& logindId) {
  char* session = nullptr;
  // A process in no session makes sd_pid_get_session fail, which counts as not belonging; the
  // returned text is the caller's to free.
  if (sd_pid_get_session(pid, &session) < 0 || session == nullptr) return false;
  const bool same = logindId == session;
  free(session);
  return same;
}

std::optional<std::string> EnvironmentValue(std::string_view block, std::string_view name) {
  if (!ValidName(name)) return std::nullopt;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = block.find('\0', start);
    // A last entry without its NUL is never looked at, so an environment cut by the read limit
    // yields no half value.
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view entry = block.substr(start, end - start);
    // Matching needs the '=' right after the name: for "A", the entry "AB=2" does not match, while
    // "A=" matches with an empty value.
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=') {
      return std::string(entry.substr(name.size() + 1));
    }
    start = end + 1;
  }
}

std::optional<std::string> FindSessionVariable(const std::string& logindId, uid_t uid, std::string_view name,
                                               const TSessionMembership& belongs, const TEnvironmentScanLimits& limits) {
  if (logindId.empty() || !ValidName(name)) return std::nullopt;
  std::size_t examined = 0;
  for (const pid_t pid : ListProcesses()) {
    if (examined >= limits.MaxProcesses) break;
    // Ownership is tested first, so the membership test runs only for processes of uid, and only
    // those count toward MaxProcesses.
    if (!OwnedBy(pid, uid) || !belongs(pid, logindId)) continue;
    ++examined;
    const auto block = ReadEnvironment(pid, limits.MaxEnvironmentBytes);
    if (!block) continue;
    if (auto value = EnvironmentValue(*block, name)) return value;
  }
  return std::nullopt;
}

}  // namespace kestrum::platform
