#include "platform/text_key_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "platform/diagnostics.h"
#include "platform/files.h"
#include "platform/reg_text.h"

namespace kestrum::platform {

using regtext::TDocument;

namespace {

std::string SystemText(int error) { return std::strerror(error); }

class TFileLock {
 public:
  TFileLock() = default;
  TFileLock(const TFileLock&) = delete;
  TFileLock& operator=(const TFileLock&) = delete;
  ~TFileLock() {
    if (FFd >= 0) ::close(FFd);  // closing releases the lock
  }

  // Returns the errno of the failure, 0 on success.
  int Acquire(const std::string& path, bool exclusive) {
    FFd = exclusive ? ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)
                    : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (FFd < 0) return errno;
    while (::flock(FFd, exclusive ? LOCK_EX : LOCK_SH) != 0) {
      if (errno != EINTR) return errno;
    }
    return 0;
  }

 private:
  int FFd = -1;
};

// The file's whole text; nullopt when it does not exist. Raises on any other failure.
std::optional<std::string> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw PlatformError("Cannot open the key store \"" + path + "\": " + SystemText(errno));
  }
  std::string text;
  char buffer[65536];
  while (true) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count == 0) break;
    if (count < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      throw PlatformError("Cannot read the key store \"" + path + "\": " + SystemText(error));
    }
    text.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(fd);
  return text;
}

std::string FileNameOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string FolderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The store's own folder is private to root; folders above it are ordinary.
void EnsureFolder(const std::string& folder) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) == 0) return;
  std::size_t pos = 1;
  while (true) {
    pos = folder.find('/', pos);
    const bool last = pos == std::string::npos;
    const std::string prefix = last ? folder : folder.substr(0, pos);
    if (!prefix.empty() && ::mkdir(prefix.c_str(), last ? 0700 : 0755) != 0 && errno != EEXIST) {
      throw PlatformError("Cannot create the folder \"" + prefix + "\": " + SystemText(errno));
    }
    if (last) return;
    ++pos;
  }
}

void CheckKey(std::string_view key) {
  for (char c : key) {
    // A section line cannot carry a line break or other control characters.
    if (static_cast<unsigned char>(c) < 0x20) throw PlatformError("Invalid key path for the key store");
  }
}

// Reads take a shared lock when they can; as writes replace the file by a rename,
// a reader that cannot lock still sees one whole version of it.
TDocument LoadForRead(const std::string& path) {
  TFileLock lock;
  lock.Acquire(path + ".lock", false);
  try {
    const auto text = ReadWholeFile(path);
    return text ? regtext::Parse(*text, path) : TDocument{};
  } catch (const PlatformError& error) {
    ReportProblem(error.what());
    return {};
  }
}

}  // namespace

TTextKeyStore::TTextKeyStore(std::string path) : FPath(std::move(path)) {}

bool TTextKeyStore::KeyExists(std::string_view key) { return regtext::HasKey(LoadForRead(FPath), key); }

std::optional<TRegValue> TTextKeyStore::Read(std::string_view key, std::string_view name) {
  return regtext::Find(LoadForRead(FPath), key, name);
}

void TTextKeyStore::Update(std::string_view key, std::string_view name, const TRegValue* value) {
  key = regtext::TrimKey(key);
  CheckKey(key);
  if (value != nullptr) EnsureFolder(FolderOf(FPath));

  TFileLock lock;
  if (const int error = lock.Acquire(FPath + ".lock", true); error != 0) {
    if (value == nullptr && error == ENOENT) return;  // no folder, no store, nothing to remove
    throw PlatformError("Cannot lock the key store \"" + FPath + "\": " + SystemText(error));
  }
  // Re-read under the lock so that another writer's values are kept. A store that
  // cannot be read is never replaced.
  const auto text = ReadWholeFile(FPath);
  TDocument document = text ? regtext::Parse(*text, FPath) : TDocument{};
  if (!regtext::Change(document, key, name, value)) return;
  try {
    ReplaceFileAtomically(FPath, regtext::Serialise(document), FileNameOf(FPath) + ".");
  } catch (const PlatformError& error) {
    throw PlatformError("Cannot write the key store \"" + FPath + "\": " + error.what());
  }
}

void TTextKeyStore::Write(std::string_view key, std::string_view name, const TRegValue& value) {
  Update(key, name, &value);
}

void TTextKeyStore::Delete(std::string_view key, std::string_view name) { Update(key, name, nullptr); }

}  // namespace kestrum::platform
