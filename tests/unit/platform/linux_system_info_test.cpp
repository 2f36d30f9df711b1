// System information from a fake /sys, /etc and /usr below a temporary machine
// root, and one look at the real machine.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>

#include "platform/linux/linux_system_info.h"
#include "tests/support/temp_root.h"

namespace fs = std::filesystem;

namespace kestrum::platform {
namespace {

using testing::TempRoot;

// Answers the running kernel's release from uname; the video test below expects it as the driver
// version of every card whose driver has no version file of its own under sys/module.
std::string KernelRelease() {
  utsname names{};
  uname(&names);
  return names.release;
}

// A symbolic link below the root, its target relative as sysfs writes them.
void Link(const TempRoot& root, const std::string& link, const std::string& target) {
  // The parent folders must exist first, or making the link fails; the target is stored as given,
  // so a relative target is resolved against the link's own folder.
  fs::create_directories(fs::path(root / link).parent_path());
  fs::create_directory_symlink(target, root / link);
}

void Folder(const TempRoot& root, const std::string& folder) { fs::create_directories(root / folder); }

// Each case builds one interface under sys/class/net and, when it has a device, a device folder
// with optional subsystem links for the device and its parent. The expectations mix both: ens3 is
// a virtio device on a PCI parent and counts as PCI, eth1 is virtio on a platform parent and does
// not, and lo with type 772 and no device is the only one left out.
TEST(LinuxSystemInfoTest, NetworkAdapters) {
  struct Case {
    std::string Name;
    std::string Device;     // device folder below sys/devices, empty for none
    std::string Subsystem;  // bus of the device, empty for no subsystem link
    std::string Parent;     // bus of the device's parent, empty for none
    std::string State;
    std::string Type;
    bool Listed, Pci, Up;
  };
  const Case cases[] = {
      {"eth0", "pci0000:00/0000:00:1f.6", "pci", "", "up", "1", true, true, true},
      {"ens3", "pci0000:00/0000:00:03.0/virtio2", "virtio", "pci", "up", "1", true, true, true},
      {"eth1", "platform/a000000.virtio_mmio/virtio0", "virtio", "platform", "up", "1", true, false, true},
      {"lo", "", "", "", "unknown", "772", false, false, false},
      {"usb0", "pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0", "usb", "", "up", "1", true, false, true},
      {"virbr0", "", "", "", "up", "1", true, false, true},
      {"wlp2s0", "pci0000:00/0000:00:1c.0/0000:02:00.0", "", "", "dormant", "1", true, true, false},
      {"wwan0", "platform/soc/modem", "", "", "down", "1", true, false, false},
  };
  TempRoot root;
  for (const auto& c : cases) {
    const std::string net = "sys/class/net/" + c.Name + "/";
    // The case's index gives the last octet, so eth0 gets 10 and wwan0 gets 17. Written in lower
    // case, the address is expected back as "52:54:00:AB:CD:10", with only the letters changing
    // case.
    root.WriteFile(net + "address", "52:54:00:ab:cd:" + std::to_string(10 + (&c - cases)) + "\n");
    root.WriteFile(net + "operstate", c.State + "\n");
    root.WriteFile(net + "type", c.Type + "\n");
    if (c.Device.empty()) continue;
    Folder(root, "sys/devices/" + c.Device);
    // From sys/class/net/<name>, three steps up reach sys, so the link lands on
    // sys/devices/<device> just as sysfs lays it out.
    Link(root, net + "device", "../../../devices/" + c.Device);
    // Gives a device folder a subsystem link to sys/bus/<name>, relative as sysfs writes it; for
    // eth0, sys/devices/pci0000:00/0000:00:1f.6 gets "../../../bus/pci".
    const auto bus = [&](const std::string& device, const std::string& name) {
      Folder(root, "sys/bus/" + name);
      Link(root, "sys/devices/" + device + "/subsystem",
           fs::relative(root / ("sys/bus/" + name), root / ("sys/devices/" + device)));
    };
    if (!c.Subsystem.empty()) bus(c.Device, c.Subsystem);
    // The parent's bus goes on the device folder's parent, for ens3 on pci0000:00/0000:00:03.0,
    // which is what sets ens3 apart from eth1.
    if (!c.Parent.empty()) bus(fs::path(c.Device).parent_path().string(), c.Parent);
  }

  TLinuxSystemInfo info{Folders(root.Path())};
  const auto adapters = info.NetworkAdapters();
  std::size_t listed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto found = std::find_if(adapters.begin(), adapters.end(), [&](const auto& a) { return a.Name == c.Name; });
    ASSERT_EQ(found != adapters.end(), c.Listed);
    if (!c.Listed) continue;
    ++listed;
    EXPECT_EQ(found->Pci, c.Pci);
    EXPECT_EQ(found->Up, c.Up);
    EXPECT_EQ(found->Mac, "52:54:00:AB:CD:" + std::to_string(10 + (&c - cases)));
  }
  // Together with the loop, this proves no adapter appears beyond the cases marked as listed.
  EXPECT_EQ(listed, adapters.size());
  // In name order, whatever order the folder gives.
  EXPECT_TRUE(std::is_sorted(adapters.begin(), adapters.end(),
                             [](const auto& a, const auto& b) { return a.Name < b.Name; }));
}

// Each identity field carries its own error text: a missing file gives the system's message for a
// missing file, and the other fields still read. The trailing blanks after the model are dropped.
TEST(LinuxSystemInfoTest, HardwareIdentityWithItsOwnErrors) {
  TempRoot root;
  root.WriteFile("sys/class/dmi/id/sys_vendor", "LENOVO\n");
  root.WriteFile("sys/class/dmi/id/product_name", "20L5CTO1WW  \n");
  TLinuxSystemInfo info{Folders(root.Path())};

  auto hardware = info.Hardware();
  EXPECT_EQ(hardware.Manufacturer, "LENOVO");
  EXPECT_EQ(hardware.ManufacturerError, "");
  EXPECT_EQ(hardware.Model, "20L5CTO1WW");
  EXPECT_FALSE(hardware.Serial.has_value());
  EXPECT_EQ(hardware.SerialError, "No such file or directory");

  // Not a file at all.
  Folder(root, "sys/class/dmi/id/product_serial");
  hardware = info.Hardware();
  EXPECT_FALSE(hardware.Serial.has_value());
  EXPECT_EQ(hardware.SerialError, "Is a directory");

  // The serial is readable by root only on a real machine.
  fs::remove(root / "sys/class/dmi/id/product_serial");
  root.WriteFile("sys/class/dmi/id/product_serial", "PF1ABCDE\n");
  chmod((root / "sys/class/dmi/id/product_serial").c_str(), 0400);
  hardware = info.Hardware();
  if (geteuid() == 0) {
    EXPECT_EQ(hardware.Serial, "PF1ABCDE");
  } else {
    EXPECT_FALSE(hardware.Serial.has_value());
    EXPECT_EQ(hardware.SerialError, "Permission denied");
  }
  // The serial's troubles leave the manufacturer untouched: the fields are read one by one.
  EXPECT_EQ(hardware.Manufacturer, "LENOVO");
}

// Cases show PRETTY_NAME preferred over NAME, double or single quotes stripped, backslash escapes
// undone, leading blanks and a CR removed, an empty PRETTY_NAME falling back to NAME, usr/lib read
// when etc lacks a name, and "Linux" when nothing usable is found.
TEST(LinuxSystemInfoTest, ProductNameFromOsRelease) {
  struct Case {
    const char* Etc;  // nullptr: no file
    const char* UsrLib;
    const char* Expected;
  };
  const Case cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n", nullptr,
       "Debian GNU/Linux 12 (bookworm)"},
      {"PRETTY_NAME='Lab OS 1.0'\n", nullptr, "Lab OS 1.0"},
      {"PRETTY_NAME=Plain\n", nullptr, "Plain"},
      {"PRETTY_NAME=\"Say \\\"hi\\\" for \\$5\"\n", nullptr, "Say \"hi\" for $5"},
      {"  PRETTY_NAME=\"Indented\"\r\n", nullptr, "Indented"},
      {"NAME=Fedora\n", nullptr, "Fedora"},
      {"PRETTY_NAME=\"\"\nNAME=Only name\n", nullptr, "Only name"},
      {nullptr, "PRETTY_NAME=\"From usr/lib\"\n", "From usr/lib"},
      {"ID=x\n", "PRETTY_NAME=\"Second file\"\n", "Second file"},
      {nullptr, nullptr, "Linux"},
      {"garbage without equals\n\n=\n", nullptr, "Linux"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Expected);
    TempRoot root;
    // A null entry leaves that file absent, which is different from an empty file.
    if (c.Etc) root.WriteFile("etc/os-release", c.Etc);
    if (c.UsrLib) root.WriteFile("usr/lib/os-release", c.UsrLib);
    EXPECT_EQ(TLinuxSystemInfo{Folders(root.Path())}.GetOsVersion().ProductName, c.Expected);
  }
}

// Only the leading numeric fields count: a suffix such as "-rc3" or "+" ends parsing, a missing
// build is 0, a build too large for int is clamped to INT_MAX, and text without numbers gives all
// zeros.
TEST(LinuxSystemInfoTest, KernelReleaseAndMachine) {
  struct Case {
    const char* Release;
    int Major, Minor, Build;
  };
  const Case cases[] = {
      {"6.1.0-18-amd64", 6, 1, 0},
      {"5.15.90.1-microsoft-standard-WSL2", 5, 15, 90},
      {"6.8", 6, 8, 0},
      {"4.19.0+", 4, 19, 0},
      {"6.9.0-rc3", 6, 9, 0},
      {"6.1.99999999999999", 6, 1, INT_MAX},
      {"", 0, 0, 0},
      {"abc", 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Release);
    OsVersion version;
    // Major starts at 99 so that the "" and "abc" cases prove the parser writes 0 instead of
    // leaving the field as it was.
    version.Major = 99;
    ParseKernelRelease(c.Release, version);
    EXPECT_EQ(version.Major, c.Major);
    EXPECT_EQ(version.Minor, c.Minor);
    EXPECT_EQ(version.Build, c.Build);
  }
  // The 31-bit s390 and the 32-bit armv7l and i686 are rejected, as is an empty name.
  for (const char* machine : {"x86_64", "aarch64", "ppc64le", "s390x", "riscv64"}) EXPECT_TRUE(IsMachine64Bit(machine));
  for (const char* machine : {"i686", "armv7l", "s390", ""}) EXPECT_FALSE(IsMachine64Bit(machine));
}

// Loop, device-mapper and RAM devices have no device link here and must be dropped, as must sr0,
// whose type file marks it. The three drives left are expected in the order nvme0n1, sda, vda.
TEST(LinuxSystemInfoTest, DiskDrivesSkipVirtualAndOpticalDevices) {
  TempRoot root;
  Folder(root, "sys/block/loop0");
  Folder(root, "sys/block/dm-0");
  Folder(root, "sys/block/ram0");
  const std::string sata = "sys/devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0";
  root.WriteFile(sata + "/model", "Samsung SSD 860  \n");
  root.WriteFile(sata + "/rev", "4B6Q\n");
  // From sys/block/sda two steps up reach sys, and substr(4) strips the leading "sys/" from the
  // device path.
  Link(root, "sys/block/sda/device", "../../" + sata.substr(4));
  const std::string nvme = "sys/devices/pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0";
  root.WriteFile(nvme + "/model", "WDC PC SN520\n");
  root.WriteFile(nvme + "/firmware_rev", "20110000\n");
  // The NVMe folder has both files; the firmware_rev value is the one expected, so rev must lose.
  root.WriteFile(nvme + "/rev", "ignored\n");
  Link(root, "sys/block/nvme0n1/device", "../../" + nvme.substr(4));
  const std::string optical = "sys/devices/pci0000:00/0000:00:17.0/ata2/host1/target1:0:0/1:0:0:0";
  root.WriteFile(optical + "/model", "DVD-RW DRIVE\n");
  root.WriteFile(optical + "/type", "5\n");
  Link(root, "sys/block/sr0/device", "../../" + optical.substr(4));
  const std::string virtio = "sys/devices/pci0000:00/0000:00:04.0/virtio1";
  Folder(root, virtio);
  // The virtio disk has no model file, so its caption is expected to fall back to the block name
  // "vda" with an empty firmware.
  Link(root, "sys/block/vda/device", "../../" + virtio.substr(4));

  const auto drives = TLinuxSystemInfo{Folders(root.Path())}.DiskDrives();
  ASSERT_EQ(drives.size(), 3u);
  EXPECT_EQ(drives[0].Caption, "WDC PC SN520");
  EXPECT_EQ(drives[0].FirmwareRevision, "20110000");
  EXPECT_EQ(drives[1].Caption, "Samsung SSD 860");
  EXPECT_EQ(drives[1].FirmwareRevision, "4B6Q");
  EXPECT_EQ(drives[2].Caption, "vda");
  EXPECT_EQ(drives[2].FirmwareRevision, "");
}

// Only cardN entries with a device behind them count: the connector, the render node and card3 are
// skipped. The caption is "vendor:device (driver)" in upper-case hex even when only a lowercase
// PCI_ID is given; a device without PCI identity is named by its card.
TEST(LinuxSystemInfoTest, VideoControllers) {
  TempRoot root;
  const std::string intel = "sys/devices/pci0000:00/0000:00:02.0";
  root.WriteFile(intel + "/vendor", "0x8086\n");
  root.WriteFile(intel + "/device", "0x5917\n");
  root.WriteFile(intel + "/uevent", "DRIVER=i915\nPCI_CLASS=30000\nPCI_ID=8086:5917\n");
  Link(root, "sys/class/drm/card0/device", "../../../" + intel.substr(4));
  Folder(root, "sys/class/drm/card0-HDMI-A-1");
  Folder(root, "sys/class/drm/renderD128");
  const std::string nvidia = "sys/devices/pci0000:00/0000:00:01.0/0000:01:00.0";
  root.WriteFile(nvidia + "/uevent", "DRIVER=nvidia\nPCI_ID=10de:1c82\n");
  Link(root, "sys/class/drm/card1/device", "../../../" + nvidia.substr(4));
  // A module version file overrides the kernel release as the nvidia card's driver version.
  root.WriteFile("sys/module/nvidia/version", "535.104.05\n");
  const std::string soc = "sys/devices/platform/gpu";
  Folder(root, soc);
  Link(root, "sys/class/drm/card2/device", "../../../" + soc.substr(4));
  Folder(root, "sys/class/drm/card3");  // no device behind it

  const auto controllers = TLinuxSystemInfo{Folders(root.Path())}.VideoControllers();
  ASSERT_EQ(controllers.size(), 3u);
  EXPECT_EQ(controllers[0].Caption, "8086:5917 (i915)");
  EXPECT_EQ(controllers[0].DriverVersion, KernelRelease());
  EXPECT_EQ(controllers[1].Caption, "10DE:1C82 (nvidia)");
  EXPECT_EQ(controllers[1].DriverVersion, "535.104.05");
  EXPECT_EQ(controllers[2].Caption, "card2");
  EXPECT_EQ(controllers[2].DriverVersion, KernelRelease());
}

// Horizon and Citrix are found by folders alone. SessionHost needs both the xrdp binary and an
// xrdp.service link in a wants folder under etc or lib; the reason names that link as an absolute
// path. A link without the binary reads as not installed, and xrdp-sesman.service does not count.
TEST(LinuxSystemInfoTest, RemoteDesktopProducts) {
  struct Case {
    const char* Label;
    bool Horizon, Citrix, Xrdp;
    const char* WantsLink;  // below the root, empty for none
    bool SessionHost;
    const char* Reason;
  };
  const Case cases[] = {
      {"nothing", false, false, false, "", false, "not installed"},
      {"horizon", true, false, false, "", false, "not installed"},
      {"citrix", false, true, false, "", false, "not installed"},
      {"both", true, true, true, "etc/systemd/system/multi-user.target.wants/xrdp.service", true, "enabled"},
      {"xrdp disabled", false, false, true, "", false, "not enabled"},
      {"xrdp enabled in etc", false, false, true, "etc/systemd/system/multi-user.target.wants/xrdp.service", true,
       "/etc/systemd/system/multi-user.target.wants/xrdp.service"},
      {"xrdp enabled in lib", false, false, true, "lib/systemd/system/graphical.target.wants/xrdp.service", true,
       "/lib/systemd/system/graphical.target.wants/xrdp.service"},
      {"link without xrdp", false, false, false, "etc/systemd/system/multi-user.target.wants/xrdp.service", false,
       "not installed"},
      {"other service enabled", false, false, true, "etc/systemd/system/multi-user.target.wants/xrdp-sesman.service",
       false, "not enabled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    TempRoot root;
    if (c.Horizon) Folder(root, "usr/lib/vmware/viewagent");
    if (c.Citrix) Folder(root, "opt/Citrix/VDA");
    if (c.Xrdp) root.WriteFile("usr/sbin/xrdp", "");
    if (*c.WantsLink) {
      // Enabled units link to the real system's unit file: dangling below a test root.
      fs::create_directories(fs::path(root / c.WantsLink).parent_path());
      // The link points at the real system's path, so a check that follows it to its target would
      // find nothing; only the link's own presence can count.
      fs::create_symlink("/lib/systemd/system/xrdp.service", root / c.WantsLink);
    }
    const auto products = TLinuxSystemInfo{Folders(root.Path())}.DetectRemoteDesktopProducts();
    EXPECT_EQ(products.Horizon, c.Horizon);
    EXPECT_EQ(products.Citrix, c.Citrix);
    EXPECT_EQ(products.SessionHost, c.SessionHost);
    // Only part of the reason is compared, so the detailed wording around it may change.
    EXPECT_NE(products.SessionHostReason.find(c.Reason), std::string::npos) << products.SessionHostReason;
  }
}

// Every list comes back empty and each identity field reports the missing-file error, with no
// exception raised.
TEST(LinuxSystemInfoTest, EmptyRootGivesEmptyLists) {
  TempRoot root;
  TLinuxSystemInfo info{Folders(root.Path())};
  EXPECT_TRUE(info.NetworkAdapters().empty());
  EXPECT_TRUE(info.DiskDrives().empty());
  EXPECT_TRUE(info.VideoControllers().empty());
  const auto hardware = info.Hardware();
  EXPECT_FALSE(hardware.Manufacturer.has_value());
  EXPECT_EQ(hardware.ManufacturerError, "No such file or directory");
  EXPECT_EQ(hardware.ModelError, "No such file or directory");
}

// This machine, as it is.
TEST(LinuxSystemInfoTest, RealMachineLooksSane) {
  // An empty root reads the real machine. The name is expected to be a short host name in upper
  // case, with no domain part.
  TLinuxSystemInfo info{Folders("")};
  const std::string name = info.ComputerName();
  ASSERT_FALSE(name.empty());
  EXPECT_EQ(name.find('.'), std::string::npos);
  EXPECT_EQ(name.find_first_of("abcdefghijklmnopqrstuvwxyz"), std::string::npos) << name;

  const auto version = info.GetOsVersion();
  EXPECT_GE(version.Major, 3);
  EXPECT_FALSE(version.ProductName.empty());
  // Is64Bit is only required of a 64-bit build; a 32-bit build may run on either kind of kernel.
  if (sizeof(void*) == 8) {
    EXPECT_TRUE(version.Is64Bit);
  }

  for (const auto& adapter : info.NetworkAdapters()) {
    EXPECT_NE(adapter.Name, "lo");
    // Addresses come back in upper-case hex here just as from the fake root.
    EXPECT_EQ(adapter.Mac.find_first_of("abcdef"), std::string::npos) << adapter.Mac;
  }
  const auto hardware = info.Hardware();
  // Each identity field must give either a value or a reason, whatever the account's rights on the
  // real files.
  EXPECT_TRUE(hardware.Manufacturer.has_value() || !hardware.ManufacturerError.empty());
  EXPECT_TRUE(hardware.Serial.has_value() || !hardware.SerialError.empty());
  for (const auto& drive : info.DiskDrives()) EXPECT_FALSE(drive.Caption.empty());
  for (const auto& controller : info.VideoControllers()) EXPECT_FALSE(controller.DriverVersion.empty());
}

}  // namespace
}  // namespace kestrum::platform
