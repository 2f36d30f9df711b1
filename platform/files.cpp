/*
 * Writes files whole: the content goes into a temporary file in the target's folder, is flushed,
 * and is renamed over the target, so readers see either the old content or the new. The file also
 * reads a regular file with link and size checks and reports a file system's block counts.
 * Failures on the write path raise PlatformError with the system's text.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace fs = std::filesystem;

namespace kestrum::platform {

namespace {

std::string SystemMessage(int error) { return std::strerror(error); }

// Makes the rename itself durable; a failure here loses nothing that the rename
// has not already published, so it is not reported.
void SyncFolder(const fs::path& folder) {
  // O_DIRECTORY makes the open fail unless the path is a folder; fsync on the folder's descriptor
  // records the new directory entry.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

bool WriteFully(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t count = ::write(fd, text.data(), text.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // write may take fewer bytes than asked: with 10 bytes and a write of 4, the remaining 6 go on
    // the next pass.
    text.remove_prefix(static_cast<std::size_t>(count));
  }
  return true;
}

void ReplaceFileAtomically(const std::string& path, std::string_view content, std::string_view prefix) {
  const fs::path target(path);
  fs::path folder = target.parent_path();
  // A bare file name such as "reg" has an empty parent, which stands for the current folder.
  if (folder.empty()) folder = ".";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw PlatformError("Cannot create folder \"" + folder.string() + "\". " + ec.message());

  // The temporary file stays in the target's folder, so it is on the same file system, which
  // rename needs to replace the target in one step.
  std::string temporary = (folder / (std::string(prefix) + "XXXXXX")).string();
  // mkostemp overwrites the six X's in place with a unique suffix, so temporary must be a writable
  // buffer and afterwards holds the real name.
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) throw PlatformError("Cannot create a temporary file: " + SystemMessage(errno));
  try {
    if (!WriteFully(fd, content)) throw PlatformError("Cannot write the temporary file: " + SystemMessage(errno));
    // The flush comes before the rename; without it a crash could leave the renamed file present
    // but empty or partial.
    if (::fsync(fd) != 0) throw PlatformError("Cannot flush the temporary file: " + SystemMessage(errno));
  } catch (...) {
    ::close(fd);
    ::unlink(temporary.c_str());
    throw;
  }
  if (::close(fd) != 0) {
    // errno is saved first because the unlink below may change it.
    const int error = errno;
    ::unlink(temporary.c_str());
    throw PlatformError("Cannot close the temporary file: " + SystemMessage(error));
  }
  // rename replaces an existing target in one step, so no reader ever opens a half-written file.
  if (std::rename(temporary.c_str(), target.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    throw PlatformError("rename error " + SystemMessage(error));
  }
  SyncFolder(folder);
}

std::optional<std::string> ReadRegularFile(const std::string& path, std::size_t AMaxSize, std::string& AError) {
  // Non-blocking: a named pipe put in the file's place never stalls the reader.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    AError = errno == ELOOP ? "a symbolic link" : SystemMessage(errno);
    return std::nullopt;
  }
  struct stat info {};
  std::optional<std::string> content;
  if (::fstat(fd, &info) != 0) {
    AError = SystemMessage(errno);
  } else if (!S_ISREG(info.st_mode)) {
    AError = "not a regular file";
  } else if (static_cast<std::size_t>(info.st_size) > AMaxSize) {
    AError = "larger than " + std::to_string(AMaxSize) + " bytes";
  } else {
    std::string text;
    char buffer[65536];
    for (;;) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        AError = SystemMessage(errno);
        break;
      }
      if (got == 0) {
        // End of file with everything inside the bound is the only path that yields content; every
        // error path leaves it empty.
        content = std::move(text);
        break;
      }
      // A file that grew past the bound while it was read is refused.
      if (text.size() + static_cast<std::size_t>(got) > AMaxSize) {
        AError = "larger than " + std::to_string(AMaxSize) + " bytes";
        break;
      }
      text.append(buffer, static_cast<std::size_t>(got));
    }
  }
  ::close(fd);
  return content;
}

std::optional<TDiskBlocks> DiskBlocks(const std::string& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) return std::nullopt;
  // f_bfree counts the blocks kept for root as free too, unlike f_bavail.
  return TDiskBlocks{static_cast<unsigned long long>(info.f_blocks), static_cast<unsigned long long>(info.f_bfree)};
}

}  // namespace kestrum::platform
