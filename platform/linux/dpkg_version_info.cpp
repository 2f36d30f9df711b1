/*
 * Answers version queries for absolute paths with the data of the dpkg package that owns the file,
 * caching the answer per file. Lookup holds one mutex throughout. RefreshIndex first rebuilds the
 * path index when the database's stamp has changed. The index is then asked for an owner, and the
 * file is statted and opened to confirm it is a regular ELF file. The answer, empty or not, goes
 * into a least-recently-used cache of at most FCacheSize entries. A rebuilt index empties that
 * cache.
 */
#include "platform/linux/dpkg_version_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kestrum::platform {

namespace {

constexpr char kElfMagic[4] = {0x7f, 'E', 'L', 'F'};

// pread at offset 0 leaves the file position alone and is retried when a signal interrupts it; a
// file shorter than four bytes is not ELF.
bool IsElf(int fd) {
  char magic[sizeof kElfMagic];
  ssize_t count = 0;
  do {
    count = ::pread(fd, magic, sizeof magic, 0);
  } while (count < 0 && errno == EINTR);
  return count == static_cast<ssize_t>(sizeof magic) && std::memcmp(magic, kElfMagic, sizeof magic) == 0;
}

}  // namespace

// ChangeSeconds is not mixed in; equality still compares it, so keys that differ only there share
// a hash but stay distinct.
std::size_t TDpkgVersionInfo::TFileKeyHash::operator()(const TFileKey& key) const {
  std::size_t hash = std::hash<std::uint64_t>()(static_cast<std::uint64_t>(key.Inode));
  const auto mix = [&hash](std::uint64_t value) {
    hash ^= std::hash<std::uint64_t>()(value) + 0x9e3779b97f4a7c15ull + (hash << 6) + (hash >> 2);
  };
  mix(static_cast<std::uint64_t>(key.Device));
  mix(static_cast<std::uint64_t>(key.Seconds));
  mix(static_cast<std::uint64_t>(key.Nanoseconds));
  mix(static_cast<std::uint64_t>(key.Size));
  mix(static_cast<std::uint64_t>(key.ChangeNanoseconds));
  return hash;
}

TDpkgVersionInfo::TFileKey TDpkgVersionInfo::KeyOf(const struct stat& info) {
  return TFileKey{info.st_dev,         info.st_ino,          info.st_size,        info.st_mtim.tv_sec,
                  info.st_ctim.tv_sec, info.st_mtim.tv_nsec, info.st_ctim.tv_nsec};
}

// A cache size of zero is raised to one, so the last file looked up is still kept.
TDpkgVersionInfo::TDpkgVersionInfo(std::string dpkgFolder, std::size_t cacheSize)
    : FDpkgFolder(std::move(dpkgFolder)), FCacheSize(cacheSize > 0 ? cacheSize : 1) {}

std::string TDpkgVersionInfo::DpkgFolder(const Folders& folders) {
  if (!folders.Root().empty()) {
    const std::string own = folders.Path("/var/lib/dpkg");
    struct stat info {};
    // The folder under the root is used only when it exists as a directory; otherwise the system's
    // database is.
    if (::stat(own.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return own;
  }
  return "/var/lib/dpkg";
}

std::size_t TDpkgVersionInfo::IndexBuilds() const {
  std::lock_guard lock(FLock);
  return FBuilds;
}

void TDpkgVersionInfo::RefreshIndex() {
  // dpkg replaces the status file and adds or removes lists in the info folder
  // whenever packages change; both are looked at before every look-up.
  TDatabaseStamp stamp;
  struct stat status {};
  struct stat info {};
  if (::stat((FDpkgFolder + "/status").c_str(), &status) == 0) {
    stamp.StatusInode = status.st_ino;
    stamp.StatusSize = status.st_size;
    stamp.StatusSeconds = status.st_mtim.tv_sec;
    stamp.StatusNanoseconds = status.st_mtim.tv_nsec;
  }
  if (::stat((FDpkgFolder + "/info").c_str(), &info) == 0) {
    stamp.InfoSeconds = info.st_mtim.tv_sec;
    stamp.InfoNanoseconds = info.st_mtim.tv_nsec;
  }
  // A status or info that cannot be statted leaves its fields zero, so a database missing every
  // time is not rebuilt on each call; the first call always builds.
  if (FStamp && *FStamp == stamp) return;
  FIndex = TDpkgIndex::Build(FDpkgFolder);
  FStamp = stamp;
  ++FBuilds;
  // Package data may have changed without the files changing.
  FRecent.clear();
  FCache.clear();
}

std::optional<TVersionData> TDpkgVersionInfo::Cached(const TFileKey& key) {
  const auto found = FCache.find(key);
  if (found == FCache.end()) return std::nullopt;
  // splice moves the hit to the front without copying the node, so the iterators held in FCache
  // stay valid.
  FRecent.splice(FRecent.begin(), FRecent, found->second);
  return found->second->second;
}

// Lookup calls this only after Cached missed under the same lock. Past FCacheSize, the back entry,
// the least recently used, is dropped from both containers.
void TDpkgVersionInfo::Remember(const TFileKey& key, const TVersionData& data) {
  FRecent.emplace_front(key, data);
  FCache[key] = FRecent.begin();
  if (FRecent.size() > FCacheSize) {
    FCache.erase(FRecent.back().first);
    FRecent.pop_back();
  }
}

TVersionData TDpkgVersionInfo::Lookup(std::string_view path) {
  // Relative and empty paths get empty data without touching the database.
  if (path.empty() || path.front() != '/') return {};
  std::lock_guard lock(FLock);
  RefreshIndex();
  // Files of no package are never opened: they may be on a slow network share.
  const TVersionData* owner = FIndex.Owner(path);
  if (owner == nullptr) return {};

  const std::string file(path);
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
  if (auto cached = Cached(KeyOf(info))) return *cached;

  // O_NONBLOCK and O_NOCTTY keep open from waiting on, or taking over, a FIFO or terminal put at
  // the path since the stat; O_CLOEXEC keeps the descriptor out of started programs.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return {};
  // The key of what was opened, should the file have been replaced since.
  const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  const TVersionData data = regular && IsElf(fd) ? *owner : TVersionData{};
  ::close(fd);
  // Empty data for a non-ELF file is remembered too, so a script is opened only once while its key
  // holds.
  if (regular) Remember(KeyOf(info), data);
  return data;
}

}  // namespace kestrum::platform
