/*
 * Reads and writes the simulated station's state files with plain POSIX calls: whole-file reads,
 * JSON lines appended under flock, whole-file replacement through a temporary file and a rename,
 * and a separate lock file for read-modify-write. Parsed JSON then goes through ParseStateText and
 * the field readers. These fall back to defaults and report each wrong field instead of failing.
 */
#include "platform/sim/sim_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/diagnostics.h"
#include "platform/files.h"
#include "platform/types.h"

namespace kestrum::platform::sim {

namespace {

// For example, "/a/b/c.json" gives "/a/b"; a bare name without a slash gives ".".
std::string FolderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// Creates each ancestor in turn and ignores failures, so an existing folder is fine: for "/a/b" it
// tries "/a", then "/a/b". The search starts at 1 so that a leading slash does not yield an empty
// first prefix.
void EnsureFolder(const std::string& folder) {
  std::size_t pos = 1;
  while (true) {
    pos = folder.find('/', pos);
    const std::string prefix = folder.substr(0, pos);
    if (!prefix.empty()) ::mkdir(prefix.c_str(), 0755);
    if (pos == std::string::npos) return;
    ++pos;
  }
}

// Retries a lock that a signal interrupted; any other error gives false with errno left set.
bool LockExclusive(int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Texts from the system may hold invalid UTF-8; the line must still be written.
template <class J>
std::string Dump(const J& value) {
  // Indent -1 keeps the value on one line, as a JSON-lines file needs; replace keeps dump from
  // throwing on bad UTF-8.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::optional<std::string> ReadTextFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[16384];
  while (true) {
    // Reads in 16 KiB blocks until end of file; EINTR retries, while any other error drops
    // everything read so far.
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count == 0) break;
    if (count < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    text.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(fd);
  return text;
}

bool AppendJsonLine(const std::string& path, const nlohmann::ordered_json& line) {
  EnsureFolder(FolderOf(path));
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // O_APPEND together with the exclusive lock puts the whole line after any other writer's line;
  // close releases the lock.
  const bool written = LockExclusive(fd) && WriteFully(fd, Dump(line) + "\n");
  ::close(fd);
  return written;
}

bool AppendAction(const Folders& folders, const nlohmann::ordered_json& action) {
  return AppendJsonLine(folders.SimFolder() + "actions.jsonl", action);
}

void WriteJsonFile(const std::string& path, const json& value) {
  EnsureFolder(FolderOf(path));
  // The temporary file lives in the same folder, so the rename swaps the target in one step and a
  // reader sees either the old file or the new one; mkostemp fills in the XXXXXX.
  std::string temporary = path + ".XXXXXX";
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) throw PlatformError("Cannot write \"" + path + "\": " + std::strerror(errno));
  int error = 0;
  // mkostemp creates the file with mode 0600, hence the fchmod. The first errno is kept, so a
  // later close or rename failure does not hide an earlier write failure.
  if (::fchmod(fd, 0644) != 0 || !WriteFully(fd, Dump(value) + "\n")) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  // On any failure the temporary file is removed and the old file is left as it was.
  if (error != 0) {
    ::unlink(temporary.c_str());
    throw PlatformError("Cannot write \"" + path + "\": " + std::strerror(error));
  }
}

// The lock is taken on a file beside the state file because WriteJsonFile and ReplaceList replace
// the state file by rename. A lock held on the state file itself would stay on the old inode.
TStateLock::TStateLock(const std::string& path) {
  EnsureFolder(FolderOf(path));
  const std::string lockPath = path + ".lock";
  FFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (FFd < 0 || !LockExclusive(FFd)) {
    // errno is saved before close can change it.
    const int error = errno;
    if (FFd >= 0) ::close(FFd);
    throw PlatformError("Cannot lock \"" + lockPath + "\": " + std::strerror(error));
  }
}

// Closing the descriptor releases the flock.
TStateLock::~TStateLock() { ::close(FFd); }

json ParseStateText(const std::optional<std::string>& text, const std::string& source) {
  // A missing file, an empty one or one of only whitespace all give null, so the converter uses
  // its defaults without a report.
  if (!text || text->find_first_not_of(" \t\r\n") == std::string::npos) return nullptr;
  try {
    return json::parse(*text);
  } catch (const json::exception& error) {
    ReportProblem("Simulated station file \"" + source + "\" is malformed, defaults used: " + error.what());
    return nullptr;
  }
}

void ReportField(const std::string& source, std::string_view name, std::string_view problem) {
  ReportProblem("Simulated station file \"" + source + "\": field \"" + std::string(name) + "\" " +
                std::string(problem));
}

// A non-object, such as null from a missing file, gives the fallback silently; only a field that
// is present with the wrong type is reported.
std::string TextField(const json& object, std::string_view name, std::string fallback, const std::string& source) {
  if (!object.is_object()) return fallback;
  const auto it = object.find(name);
  if (it == object.end()) return fallback;
  if (!it->is_string()) {
    ReportField(source, name, "is not a text");
    return fallback;
  }
  return it->get<std::string>();
}

bool BoolField(const json& object, std::string_view name, bool fallback, const std::string& source) {
  if (!object.is_object()) return fallback;
  const auto it = object.find(name);
  if (it == object.end()) return fallback;
  if (!it->is_boolean()) {
    ReportField(source, name, "is not true or false");
    return fallback;
  }
  return it->get<bool>();
}

// There is no fallback: a missing or wrong-typed field gives nullopt, and the caller applies its
// own default and range checks, as ParseProcesses does.
std::optional<std::int64_t> IntegerField(const json& object, std::string_view name, const std::string& source) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(name);
  if (it == object.end()) return std::nullopt;
  if (!it->is_number_integer()) {
    ReportField(source, name, "is not a whole number");
    return std::nullopt;
  }
  return it->get<std::int64_t>();
}

}  // namespace kestrum::platform::sim
