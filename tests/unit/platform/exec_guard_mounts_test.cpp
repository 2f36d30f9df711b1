// Which filesystems the exec guard watches, from a mount table: local ones only,
// one mark per filesystem, and a wanted mount point only where something is
// really mounted (a plain folder would stand for its parent's whole filesystem).
#include "platform/linux/exec_guard_mounts.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <string>
#include <vector>

namespace kestrum::platform {
namespace {

constexpr const char* kTable =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "23 22 0:21 / /proc rw,nosuid - proc proc rw\n"
    "24 22 0:45 / /home/kg/drive rw,nosuid shared:7 - fuse.sshfs kg@server: rw,user_id=1000\n"
    "25 22 0:46 / /mnt/share rw - nfs4 server:/export rw,vers=4.2\n"
    "26 22 0:47 / /tmp rw,nosuid,nodev - tmpfs tmpfs rw\n"
    "27 22 8:1 /srv /srv/bound rw shared:1 - ext4 /dev/sda1 rw\n"
    "28 22 0:48 / /media/usb\\040stick rw - vfat /dev/sdb1 rw\n"
    "29 22 0:49 / /run/user/1000/doc rw - fuse /dev/fuse rw\n"
    "30 22 0:50 / /mnt/win rw - fuseblk /dev/sdc1 rw\n"
    "31 22 0:51 / /var/lib/docker/overlay2/x/merged rw - overlay overlay rw\n"
    "broken line\n"
    "32 22 0:52 / /mnt/cifs rw - cifs //server/share rw\n";

std::vector<std::string> Points(const std::vector<TMountEntry>& mounts) {
  std::vector<std::string> points;
  for (const TMountEntry& mount : mounts) points.push_back(mount.MountPoint);
  return points;
}

TEST(ExecGuardMounts, TheTableIsReadWithItsEscapesAndWithoutMalformedLines) {
  const std::vector<TMountEntry> mounts = ParseMountInfo(kTable);
  ASSERT_EQ(mounts.size(), 11u);
  EXPECT_EQ(mounts[0].Device, static_cast<std::uint64_t>(makedev(8, 1)));
  EXPECT_EQ(mounts[0].FsType, "ext4");
  EXPECT_EQ(mounts[2].FsType, "fuse.sshfs");
  EXPECT_EQ(mounts[6].MountPoint, "/media/usb stick");
  EXPECT_EQ(mounts[10].MountPoint, "/mnt/cifs");
}

TEST(ExecGuardMounts, EveryLocalFilesystemOnceAndNoFuseNetworkOrPseudoOne) {
  EXPECT_EQ(Points(MountsToWatch(ParseMountInfo(kTable), {})),
            (std::vector<std::string>{"/", "/tmp", "/media/usb stick", "/var/lib/docker/overlay2/x/merged"}));
}

TEST(ExecGuardMounts, OnlyWantedMountPointsAndNeverAFolderThatIsNone) {
  const std::vector<TMountEntry> mounts = ParseMountInfo(kTable);
  struct Case {
    std::vector<std::string> Wanted;
    std::vector<std::string> Watched;
  };
  const Case cases[] = {
      {{"/tmp/"}, {"/tmp"}},
      // A folder of the root filesystem is not a mount: marking it would mark all of /.
      {{"/home/kg", "/tmp/exam"}, {}},
      // Never a FUSE or network filesystem, even when asked for.
      {{"/home/kg/drive", "/mnt/share", "/mnt/cifs"}, {}},
      // A bind mount of a filesystem already watched adds no second mark.
      {{"/", "/srv/bound"}, {"/"}},
      {{"/srv/bound"}, {"/srv/bound"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Wanted.empty() ? "" : c.Wanted.front());
    EXPECT_EQ(Points(MountsToWatch(mounts, c.Wanted)), c.Watched);
  }
}

TEST(ExecGuardMounts, FilesystemTypes) {
  for (const char* type : {"ext4", "xfs", "btrfs", "tmpfs", "vfat", "overlay", "f2fs"}) {
    EXPECT_TRUE(IsWatchableFilesystem(type)) << type;
  }
  for (const char* type : {"fuse", "fuseblk", "fuse.sshfs", "fuse.portal", "nfs", "nfs4", "cifs", "smb3", "9p",
                           "ceph", "proc", "sysfs", "cgroup2", "devtmpfs"}) {
    EXPECT_FALSE(IsWatchableFilesystem(type)) << type;
  }
}

}  // namespace
}  // namespace kestrum::platform
