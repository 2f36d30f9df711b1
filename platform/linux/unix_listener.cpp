/*
 * Opens a Unix-domain stream socket that listens at an absolute path. The folder is prepared first
 * and any old file at the path is removed, then the socket is bound, given to its account with
 * mode 0600, and only then set listening. Release hands the descriptor to the caller so the
 * destructor no longer closes it. The free functions let other code check and adjust listeners
 * that were handed down from an earlier run.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/listening_socket.h"
#include "platform/types.h"

namespace kestrum::platform {

namespace {

[[noreturn]] void Fail(const std::string& APath, const std::string& AWhy) {
  throw PlatformError("cannot listen on \"" + APath + "\": " + AWhy);
}

std::string ErrorText(int AError) { return std::error_code(AError, std::generic_category()).message(); }

// Every folder of the path, made when missing; the last one must be this
// process's own and writable by nobody else, as whoever could write there
// could put another socket in place of ours.
void PrepareFolder(const std::string& AFolder, const std::string& APath) {
  // The search starts at index 1 to skip the root's slash. For the folder "/run/app" the loop
  // makes "/run", and the line after the loop makes "/run/app" itself.
  for (std::size_t slash = AFolder.find('/', 1); slash != std::string::npos; slash = AFolder.find('/', slash + 1)) {
    const std::string part = AFolder.substr(0, slash);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) Fail(APath, part + ": " + ErrorText(errno));
  }
  if (::mkdir(AFolder.c_str(), 0755) != 0 && errno != EEXIST) Fail(APath, ErrorText(errno));
  struct stat info {};
  // lstat, not stat, so a symbolic link in place of the folder fails the S_ISDIR test instead of
  // being followed.
  if (::lstat(AFolder.c_str(), &info) != 0) Fail(APath, ErrorText(errno));
  // 022 is the group and other write bits; either one set is refused.
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 022) != 0) {
    Fail(APath, "its folder may be changed by others");
  }
}

}  // namespace

TUnixListener::TUnixListener(const std::string& APath, std::optional<TUserId> AOwner) : FPath(APath) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (APath.empty() || APath.front() != '/') Fail(APath, "not an absolute path");
  // The check uses >= so a terminating zero still fits; the zero-initialised address supplies it.
  if (APath.size() >= sizeof address.sun_path) Fail(APath, "the path is too long for a socket");
  std::memcpy(address.sun_path, APath.c_str(), APath.size());
  PrepareFolder(APath.substr(0, APath.rfind('/')), APath);
  // A socket file left by an earlier run would make bind fail. A missing file (ENOENT) is the
  // normal case.
  if (::unlink(APath.c_str()) != 0 && errno != ENOENT) Fail(APath, ErrorText(errno));

  FDescriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (FDescriptor < 0) Fail(APath, ErrorText(errno));
  // Undoes the socket and the bound file before throwing, so a failed constructor leaves neither
  // behind.
  const auto failed = [&](const std::string& AWhy) {
    ::close(FDescriptor);
    FDescriptor = -1;
    ::unlink(APath.c_str());
    Fail(APath, AWhy);
  };
  if (::bind(FDescriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    failed(ErrorText(errno));
  }
  // Nobody can connect before listen: the file is made right first.
  if (::lchown(APath.c_str(), AOwner.value_or(::geteuid()), static_cast<gid_t>(-1)) != 0) {
    failed("cannot give the socket to its account: " + ErrorText(errno));
  }
  // Because of the short-circuit, listen runs only once chmod has succeeded.
  if (::chmod(APath.c_str(), 0600) != 0 || ::listen(FDescriptor, SOMAXCONN) != 0) failed(ErrorText(errno));
}

TUnixListener::~TUnixListener() {
  if (FDescriptor >= 0) ::close(FDescriptor);
}

// Ownership passes to the caller; with FDescriptor at -1 the destructor closes nothing.
int TUnixListener::Release() {
  const int descriptor = FDescriptor;
  FDescriptor = -1;
  return descriptor;
}

int UnixSocketFamily() { return AF_UNIX; }

// Calling listen again on a socket that already listens only changes its backlog; the result is
// ignored.
void WidenBacklog(int ADescriptor) { ::listen(ADescriptor, SOMAXCONN); }

// Accepts only a descriptor that is listening, is stream-typed and is bound in the AF_UNIX family.
// The checks run in that order, and any getsockopt failure returns false.
bool IsInheritedUnixListener(int ADescriptor) {
  int listening = 0;
  int type = 0;
  socklen_t size = sizeof listening;
  if (::getsockopt(ADescriptor, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening == 0) return false;
  size = sizeof type;
  if (::getsockopt(ADescriptor, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM) return false;
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  return ::getsockname(ADescriptor, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
         address.ss_family == AF_UNIX;
}

}  // namespace kestrum::platform
