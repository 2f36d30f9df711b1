/*
 * Prepares a per-session runtime folder below the sim folder and builds a child environment with
 * chosen variables overridden. SessionRuntimeFolder creates the sim folder, its "run" folder and
 * the session's folder in that order, then checks and corrects the last one through its own
 * descriptor. EnvironmentWith copies this process's environ and swaps in the given values where
 * they stand.
 */
#include "platform/sim/sim_runtime_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/types.h"

extern char** environ;

namespace kestrum::platform::sim {

namespace {

[[noreturn]] void Fail(const std::string& folder, int error) {
  throw PlatformError("Cannot prepare the runtime folder \"" + folder + "\": " + std::strerror(error));
}

// Creates the folder when missing; EEXIST is no failure.
void MakeFolder(const std::string& folder, mode_t mode) {
  if (::mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) Fail(folder, errno);
}

}  // namespace

std::string SessionRuntimeFolder(const Folders& folders, std::uint32_t session) {
  const std::string sim = folders.SimFolder();
  MakeFolder(sim, 0755);
  MakeFolder(sim + "run", 0755);
  const std::string folder = sim + "run/" + std::to_string(session);
  MakeFolder(folder, 0700);
  // Checked and fixed through a descriptor of the folder itself, so that a link
  // put in its place is never followed.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // O_NOFOLLOW makes open fail with ELOOP when the final component is a symbolic link; that is
  // reported as ENOTDIR, since the path is then no folder.
  if (fd < 0) Fail(folder, errno == ELOOP ? ENOTDIR : errno);
  struct stat info {};
  int error = 0;
  if (::fstat(fd, &info) != 0) {
    error = errno;
  } else if (info.st_uid != ::geteuid()) {
    error = EPERM;
  } else if ((info.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    error = errno;
  }
  ::close(fd);
  if (error != 0) Fail(folder, error);
  return folder;
}

std::vector<std::string> EnvironmentWith(const std::map<std::string, std::string>& variables) {
  std::vector<std::string> environment;
  // Records which overridden names were already written, so a name that appears twice in environ
  // is replaced at its first place and its later copies are dropped.
  std::map<std::string, bool, std::less<>> placed;
  for (char** item = environ; item != nullptr && *item != nullptr; ++item) {
    const std::string_view text(*item);
    const auto equals = text.find('=');
    const auto variable =
        equals == std::string_view::npos ? variables.end() : variables.find(std::string(text.substr(0, equals)));
    if (variable == variables.end()) {
      environment.emplace_back(text);
    } else if (!placed[variable->first]) {
      placed[variable->first] = true;
      environment.push_back(variable->first + "=" + variable->second);
    }
  }
  // Names never met in environ are appended in map order, which is sorted by name.
  for (const auto& [name, value] : variables) {
    if (!placed[name]) environment.push_back(name + "=" + value);
  }
  return environment;
}

}  // namespace kestrum::platform::sim
