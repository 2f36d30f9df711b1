#pragma once
// Which filesystems the exec guard watches, from the mount table
// (/proc/self/mountinfo). A watch holds every execution on a filesystem until
// the guard answers, so it goes only where waiting on the guard is safe: local
// filesystems. FUSE ones are served by a program (a student's own may stall any
// look-up) and network ones wait on the network; programs run from there are
// left to the monitor's round. Pseudo filesystems hold no programs.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum::platform {

struct TMountEntry {
  std::uint64_t Device = 0;  // as stat() gives st_dev for files of the mount
  std::string MountPoint;
  std::string FsType;
};

// The entries of a mountinfo text in order; malformed lines are left out.
std::vector<TMountEntry> ParseMountInfo(std::string_view AText);
// Whether a filesystem of this type may be watched (a local, real one).
bool IsWatchableFilesystem(std::string_view AFsType);
// The mounts to watch, one per filesystem (device), in table order: every
// watchable one when AWanted is empty, else those mounted at a wanted mount point
// (never a folder that is no mount point: that would watch its parent's whole
// filesystem).
std::vector<TMountEntry> MountsToWatch(const std::vector<TMountEntry>& AMounts, const std::vector<std::string>& AWanted);

}  // namespace kestrum::platform
