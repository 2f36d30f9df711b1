#pragma once
// Which Debian package owns a file, from dpkg's database: the file lists
// (info/<package>.list) and the package records (status).
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/version_info.h"

namespace kestrum::platform {

// The version data of each package of a status text by "name" and by
// "name:architecture": Description (its first line), Version, and as the company
// the maintainer's name without the address.
std::unordered_map<std::string, TVersionData> ParseDpkgStatus(std::string_view status);

// The other spelling of a path on a merged-/usr system ("/bin/x" <-> "/usr/bin/x",
// also sbin and the lib folders); empty when it has none.
std::string MergedUsrSpelling(std::string_view path);

class TDpkgIndex {
 public:
  // Reads <dpkgFolder>/info/*.list and <dpkgFolder>/status; a missing or
  // unreadable database is an empty index.
  static TDpkgIndex Build(const std::string& dpkgFolder);

  // The data of the package that owns the path under either spelling; null when none does.
  const TVersionData* Owner(std::string_view path) const;
  std::size_t PathCount() const { return FOwners.size(); }

 private:
  void AddList(std::string_view list, std::uint32_t package);
  const TVersionData* Find(const std::string& path) const;

  std::unordered_map<std::string, std::uint32_t> FOwners;  // path -> index in FPackages
  std::vector<TVersionData> FPackages;
};

}  // namespace kestrum::platform
