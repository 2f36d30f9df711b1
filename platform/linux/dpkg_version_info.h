#pragma once
// Version data of executables from their Debian package: an ELF file that a
// package owns has that package's description, version and maintainer; any
// other file (a script, a file of no package, a file that cannot be read) has
// none. Results are kept per file (device, inode, size and times).
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/folders.h"
#include "platform/linux/dpkg_index.h"
#include "platform/version_info.h"

namespace kestrum::platform {

class TDpkgVersionInfo : public IVersionInfo {
 public:
  // dpkgFolder: dpkg's database folder ("/var/lib/dpkg"); cacheSize: files kept.
  explicit TDpkgVersionInfo(std::string dpkgFolder, std::size_t cacheSize = 1024);
  // $KESTRUM_ROOT/var/lib/dpkg when there is one (a test's database), else the system's.
  static std::string DpkgFolder(const Folders& folders);

  TVersionData Lookup(std::string_view path) override;

  // How many times the index was read (for tests of its refresh).
  std::size_t IndexBuilds() const;

 private:
  // The modification time alone may repeat within a clock tick: the size and the
  // change time tell a file written in its place as well.
  struct TFileKey {
    dev_t Device = 0;
    ino_t Inode = 0;
    off_t Size = 0;
    std::int64_t Seconds = 0, ChangeSeconds = 0;
    long Nanoseconds = 0, ChangeNanoseconds = 0;
    bool operator==(const TFileKey&) const = default;
  };
  struct TFileKeyHash {
    std::size_t operator()(const TFileKey& key) const;
  };
  // The state of the database that the index was built from.
  struct TDatabaseStamp {
    ino_t StatusInode = 0;
    off_t StatusSize = 0;
    std::int64_t StatusSeconds = 0, InfoSeconds = 0;
    long StatusNanoseconds = 0, InfoNanoseconds = 0;
    bool operator==(const TDatabaseStamp&) const = default;
  };

  static TFileKey KeyOf(const struct stat& info);
  // Under FLock.
  void RefreshIndex();
  std::optional<TVersionData> Cached(const TFileKey& key);
  void Remember(const TFileKey& key, const TVersionData& data);

  const std::string FDpkgFolder;
  const std::size_t FCacheSize;
  mutable std::mutex FLock;
  std::optional<TDatabaseStamp> FStamp;
  TDpkgIndex FIndex;
  std::size_t FBuilds = 0;
  // Most recently used first.
  std::list<std::pair<TFileKey, TVersionData>> FRecent;
  std::unordered_map<TFileKey, std::list<std::pair<TFileKey, TVersionData>>::iterator, TFileKeyHash> FCache;
};

}  // namespace kestrum::platform
