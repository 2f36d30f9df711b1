/*
 * Reads the text of /proc/self/mountinfo into entries of device, mount point and filesystem type,
 * and picks the mounts to watch. ParseMountInfo splits each line on blanks, finds the "-" that
 * ends the optional fields, and decodes the device number and the octal-escaped strings.
 * MountsToWatch then drops types that IsWatchableFilesystem rejects. When mount points are named,
 * it keeps only those. It also keeps just the first mount of each device.
 */
#include "platform/linux/exec_guard_mounts.h"

#include <sys/sysmacros.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <set>

namespace kestrum::platform {

namespace {

// The kernel writes space, tab, newline and backslash of a path as "\ooo".
std::string Unescape(std::string_view AField) {
  // "\040" gives 0*64 + 4*8 + 0 = 32, a blank; a backslash not followed by three octal digits is
  // copied as it is.
  std::string text;
  text.reserve(AField.size());
  for (std::size_t i = 0; i < AField.size(); ++i) {
    if (AField[i] == '\\' && i + 3 < AField.size()) {
      const std::string_view digits = AField.substr(i + 1, 3);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        text += static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
        i += 3;
        continue;
      }
    }
    text += AField[i];
  }
  return text;
}

// Runs of blanks yield no empty fields, so "a  b" is two fields.
std::vector<std::string_view> Fields(std::string_view ALine) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (at < ALine.size()) {
    const std::size_t end = std::min(ALine.find(' ', at), ALine.size());
    if (end > at) fields.push_back(ALine.substr(at, end - at));
    at = end + 1;
  }
  return fields;
}

// Each number must fill its side of the colon: "8:1" gives makedev(8, 1), while "8:", ":1" and
// "8:1x" are refused.
bool ParseDevice(std::string_view AField, std::uint64_t& ADevice) {
  const std::size_t colon = AField.find(':');
  if (colon == std::string_view::npos) return false;
  unsigned major = 0;
  unsigned minor = 0;
  const auto [majorEnd, majorError] = std::from_chars(AField.data(), AField.data() + colon, major);
  const auto [minorEnd, minorError] = std::from_chars(AField.data() + colon + 1, AField.data() + AField.size(), minor);
  if (majorError != std::errc() || minorError != std::errc() || majorEnd != AField.data() + colon ||
      minorEnd != AField.data() + AField.size()) {
    return false;
  }
  ADevice = static_cast<std::uint64_t>(makedev(major, minor));
  return true;
}

std::string WithoutTrailingSlash(std::string APath) {
  while (APath.size() > 1 && APath.back() == '/') APath.pop_back();
  return APath;
}

}  // namespace

std::vector<TMountEntry> ParseMountInfo(std::string_view AText) {
  std::vector<TMountEntry> mounts;
  std::size_t at = 0;
  while (at < AText.size()) {
    const std::size_t end = std::min(AText.find('\n', at), AText.size());
    const std::vector<std::string_view> fields = Fields(AText.substr(at, end - at));
    at = end + 1;
    // id parent major:minor root mount-point options [optional...] - type source super-options
    const auto separator = std::find(fields.begin(), fields.end(), std::string_view("-"));
    // The first "-" field is taken as the separator; it must come after at least the six fixed
    // fields and before at least the type.
    if (fields.size() < 7 || separator == fields.end() || separator - fields.begin() < 6 ||
        fields.end() - separator < 2) {
      continue;
    }
    TMountEntry entry;
    // A line whose device does not parse is left out as well.
    if (!ParseDevice(fields[2], entry.Device)) continue;
    entry.MountPoint = Unescape(fields[4]);
    entry.FsType = Unescape(*(separator + 1));
    mounts.push_back(std::move(entry));
  }
  return mounts;
}

bool IsWatchableFilesystem(std::string_view AFsType) {
  if (AFsType == "fuse" || AFsType == "fuseblk" || AFsType.starts_with("fuse.")) return false;
  static constexpr std::array<std::string_view, 38> kLeftAlone = {
      // network
      "nfs", "nfs4", "cifs", "smb3", "smbfs", "ncpfs", "9p", "ceph", "glusterfs", "afs", "coda", "lustre",
      "gfs2", "ocfs2", "davfs", "sshfs", "virtiofs",
      // pseudo: nothing is run from there
      "proc", "sysfs", "cgroup", "cgroup2", "devpts", "mqueue", "debugfs", "tracefs", "securityfs", "pstore",
      "bpf", "configfs", "fusectl", "binfmt_misc", "hugetlbfs", "autofs", "efivarfs", "rpc_pipefs", "nsfs",
      "selinuxfs", "devtmpfs"};
  // Any type not in the list, tmpfs or overlay for instance, counts as watchable.
  return std::find(kLeftAlone.begin(), kLeftAlone.end(), AFsType) == kLeftAlone.end();
}

std::vector<TMountEntry> MountsToWatch(const std::vector<TMountEntry>& AMounts,
                                       const std::vector<std::string>& AWanted) {
  std::set<std::string> wanted;
  // Trailing slashes are cut from the wanted points, "/home/" becoming "/home", because the mount
  // point from the table is compared as it stands; "/" stays "/".
  for (const std::string& point : AWanted) wanted.insert(WithoutTrailingSlash(point));
  std::vector<TMountEntry> chosen;
  std::set<std::uint64_t> devices;
  for (const TMountEntry& mount : AMounts) {
    if (!IsWatchableFilesystem(mount.FsType)) continue;
    if (!wanted.empty() && wanted.count(mount.MountPoint) == 0) continue;
    // A filesystem mounted in several places has one device, so only its first entry in table
    // order is kept.
    if (!devices.insert(mount.Device).second) continue;
    chosen.push_back(mount);
  }
  return chosen;
}

}  // namespace kestrum::platform
