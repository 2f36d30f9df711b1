/*
 * Decides whether the plug-in may trust a file: the file must be regular and owned by root, its
 * folder must be owned by root, and neither may be writable by group or others. ReadTrustedFile
 * makes this check first and then opens with O_NOFOLLOW, so a symbolic link put in place after the
 * check makes the open fail. It reads in 8 KiB blocks up to a size cap. Each refusal is reported
 * through Warn to syslog, and MachineRoot supplies the prefix that callers put before absolute
 * paths.
 */
#include "plugins/authorize/trusted_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kestrum::authorize {

namespace {

std::optional<std::string> OwnerProblem(const struct stat& info, const char* what) {
  // Checks only the owner and the group and others' write bits; whether the owner may write, or
  // anyone may read, is not examined.
  if (info.st_uid != 0) return std::string(what) + " is not owned by root";
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return std::string(what) + " is writable by group or others";
  return std::nullopt;
}

}  // namespace

std::string MachineRoot() {
  // Trailing slashes are removed so that an unset variable and "/" both give "", and a root plus
  // "/etc/..." never doubles the slash. Example: "/srv/r//" gives "/srv/r".
  const char* root = std::getenv("KESTRUM_ROOT");
  std::string text = root != nullptr ? root : "";
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

void Warn(const std::string& AText) { syslog(LOG_WARNING, "Kestrum Guard authorization plug-in: %s", AText.c_str()); }

std::optional<std::string> TrustProblem(const std::string& APath) {
  const auto slash = APath.rfind('/');
  // Refuses a name without any slash, and a path ending in "/".
  if (slash == std::string::npos || slash + 1 == APath.size()) return std::string("the path names no file");
  // For "/x" the folder is "/" rather than an empty string.
  const std::string folder = slash == 0 ? "/" : APath.substr(0, slash);
  struct stat info {};
  if (stat(folder.c_str(), &info) != 0) return "its folder cannot be examined: " + std::string(std::strerror(errno));
  if (auto problem = OwnerProblem(info, "its folder")) return problem;
  // lstat does not follow a link, so a symbolic link is reported as not a regular file.
  if (lstat(APath.c_str(), &info) != 0) return "it cannot be examined: " + std::string(std::strerror(errno));
  if (!S_ISREG(info.st_mode)) return std::string("it is not a regular file");
  return OwnerProblem(info, "it");
}

std::optional<std::string> ReadTrustedFile(const std::string& APath, std::size_t AMaxSize, bool AMissingIsQuiet) {
  // Only a file that does not exist is quiet; any other access error goes on to TrustProblem,
  // which warns.
  if (AMissingIsQuiet && access(APath.c_str(), F_OK) != 0 && errno == ENOENT) return std::nullopt;
  if (const auto problem = TrustProblem(APath)) {
    Warn("\"" + APath + "\" ignored: " + *problem);
    return std::nullopt;
  }
  // No link is followed at the last step: the file examined is the file read.
  const int fd = open(APath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    Warn("\"" + APath + "\" cannot be read: " + std::strerror(errno));
    return std::nullopt;
  }
  std::string content;
  char buffer[8192];
  bool tooLarge = false;
  bool failed = false;
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = true;
      break;
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
    // The read stops as soon as the content exceeds the cap, so a file of exactly AMaxSize is
    // accepted. Example: with a cap of 65536 and a 70000-byte file, eight full reads reach 65536,
    // and the ninth brings it to 70000, which is too large.
    if (content.size() > AMaxSize) {
      tooLarge = true;
      break;
    }
  }
  close(fd);
  if (failed || tooLarge) {
    Warn("\"" + APath + "\" ignored: " + (tooLarge ? "it is too large" : "it cannot be read"));
    return std::nullopt;
  }
  return content;
}

}  // namespace kestrum::authorize
