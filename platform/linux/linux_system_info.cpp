/*
 * Collects the station's identity for ISystemInfo from uname, gethostname, os-release files and
 * the sysfs tree. Files are located through FFolders.Path, so the same code can read a fake
 * machine root. The free helpers parse small texts (kernel releases, os-release lines, uevent
 * lines, PCI ids) and list folders in sorted order; the class methods combine them into hardware
 * and product lists. A file that cannot be read gives an empty value or skips the entry.
 * MacAddressTowardHost alone asks the network stack, to learn which interface the kernel would
 * route through.
 */
#include "platform/linux/linux_system_info.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>

#include "platform/linux/sysfs.h"

namespace fs = std::filesystem;

namespace kestrum::platform {

namespace {

// Empty when uname fails. This reads the running kernel, not the machine root, and serves as the
// fallback driver version.
std::string KernelRelease() {
  utsname names{};
  return uname(&names) == 0 ? std::string(names.release) : std::string();
}

// The entries of a folder sorted by name, so that lists come out in a stable order.
std::vector<fs::path> SortedEntries(const std::string& folder) {
  std::vector<fs::path> entries;
  std::error_code ec;
  // The error_code overloads end the loop at the first error without throwing, so a missing or
  // unreadable folder gives an empty or partial list.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path());
  }
  // Paths compare as strings, so "sda" comes before "sdb" but "card10" before "card2".
  std::sort(entries.begin(), entries.end());
  return entries;
}

// symlink_status does not follow the link, so a dangling symlink still counts as present; a failed
// status counts as absent.
bool ExistsOrLink(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

std::optional<std::string> ReadValue(const fs::path& path) { return ReadValueFile(path.string()); }

// "0x8086" -> "8086".
std::string PciIdPart(std::string text) {
  // The prefix is dropped only when something follows it: "0x10de" becomes "10de" before
  // UpperAscii, while a bare "0x" is kept.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.erase(0, 2);
  return UpperAscii(std::move(text));
}

std::optional<std::string> UeventValue(const fs::path& uevent, std::string_view name) {
  const auto content = ReadValue(uevent);
  if (!content) return std::nullopt;
  std::string_view rest(*content);
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    // The character after the name must be '=', so "DRIVER" does not match a "DRIVERS=..." line.
    // The first matching line wins, and "DRIVER=" gives an empty value.
    if (line.size() > name.size() && line.substr(0, name.size()) == name && line[name.size()] == '=') {
      return std::string(line.substr(name.size() + 1));
    }
    // A last line without a newline has been handled by substr up to npos; stop here.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::nullopt;
}

// The device's bus says it; a virtio device is the function of its transport
// (virtio-pci or virtio-mmio), so its parent is asked. Without a subsystem link,
// where the device sits.
bool IsPciDevice(const fs::path& device) {
  // canonical turns a class link such as /sys/class/net/x/device into the real folder under
  // /sys/devices, whose ancestors are the device's transports.
  if (!ExistsOrLink(device)) return false;
  std::error_code ec;
  fs::path current = fs::canonical(device, ec);
  if (ec) return false;
  // At most 8 levels are climbed. A virtio net device whose parent's subsystem is pci gives true
  // in two steps; a chain of virtio levels longer than that gives false.
  for (int depth = 0; depth < 8 && !current.empty(); ++depth) {
    const fs::path subsystem = fs::read_symlink(current / "subsystem", ec);
    // Without a subsystem link, the path itself decides: true when it contains "/pci".
    if (ec) return current.string().find("/pci") != std::string::npos;
    if (subsystem.filename() != "virtio") return subsystem.filename() == "pci";
    current = current.parent_path();
  }
  return false;
}

}  // namespace

std::string ShortHostNameUpper() {
  // One byte more than the size passed, and zeroed, so the name stays terminated even when
  // gethostname truncates it.
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  std::string text(name);
  // "build7.lan" is cut to "build7" before UpperAscii.
  if (const auto dot = text.find('.'); dot != std::string::npos) text.resize(dot);
  return UpperAscii(std::move(text));
}

void ParseKernelRelease(std::string_view release, OsVersion& version) {
  int* parts[] = {&version.Major, &version.Minor, &version.Build};
  // All three parts are zeroed first, so a release that does not start with a digit leaves 0.0.0.
  for (int* part : parts) *part = 0;
  std::size_t pos = 0;
  // Up to three dot-separated digit runs. "6.1.0-18-amd64" stops at '-' after 6, 1 and 0; "5.15"
  // gives 5, 15 and 0.
  for (int* part : parts) {
    if (pos >= release.size() || release[pos] < '0' || release[pos] > '9') break;
    long value = 0;
    while (pos < release.size() && release[pos] >= '0' && release[pos] <= '9') {
      // Clamping at each digit keeps an over-long run at INT_MAX instead of overflowing.
      value = std::min<long>(value * 10 + (release[pos] - '0'), INT_MAX);
      ++pos;
    }
    *part = static_cast<int>(value);
    if (pos >= release.size() || release[pos] != '.') break;
    ++pos;
  }
}

bool IsMachine64Bit(std::string_view machine) {
  static constexpr std::string_view k64Bit[] = {"x86_64", "aarch64", "aarch64_be", "ppc64", "ppc64le",
                                                "s390x",  "riscv64", "mips64",     "loongarch64", "sparc64",
                                                "alpha", "ia64"};
  // An exact match only: "i686" or "armv7l" gives false.
  return std::find(std::begin(k64Bit), std::end(k64Bit), machine) != std::end(k64Bit);
}

std::optional<std::string> OsReleaseValue(std::string_view content, std::string_view name) {
  std::optional<std::string> result;
  while (!content.empty()) {
    const auto end = content.find('\n');
    std::string_view line = content.substr(0, end);
    // The rest is advanced before any continue below, so a skipped line cannot loop forever.
    content = end == std::string_view::npos ? std::string_view() : content.substr(end + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    // Lines that lack the exact "NAME=" prefix, comments starting with '#' among them, are
    // skipped.
    if (line.size() <= name.size() || line.substr(0, name.size()) != name || line[name.size()] != '=') continue;
    std::string_view value = line.substr(name.size() + 1);
    std::string text;
    // Shell-style quoting: '...' is literal, "..." knows the escapes \\ \" \$ \`.
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
      text = value.substr(1, value.size() - 2);
    } else if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size() && std::string_view("\\\"$`").find(value[i + 1]) != std::string_view::npos) {
          ++i;
        }
        text += value[i];
      }
    } else {
      text = value;
    }
    result = std::move(text);  // the last assignment wins, as in the shell
  }
  return result;
}

TLinuxSystemInfo::TLinuxSystemInfo(Folders folders) : FFolders(std::move(folders)) {}

std::string TLinuxSystemInfo::ComputerName() { return ShortHostNameUpper(); }

// /etc wins over /usr/lib. The second file is read only when the first is unreadable or has
// neither a non-empty PRETTY_NAME nor a non-empty NAME.
std::string TLinuxSystemInfo::ProductName() const {
  for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
    const auto content = ReadValueFile(FFolders.Path(file));
    if (!content) continue;
    if (auto name = OsReleaseValue(*content, "PRETTY_NAME"); name && !name->empty()) return *name;
    if (auto name = OsReleaseValue(*content, "NAME"); name && !name->empty()) return *name;
  }
  return "Linux";
}

OsVersion TLinuxSystemInfo::GetOsVersion() {
  OsVersion version;
  utsname names{};
  // When uname fails, the numbers and Is64Bit keep their defaults, but the product name is still
  // filled.
  if (uname(&names) == 0) {
    ParseKernelRelease(names.release, version);
    version.Is64Bit = IsMachine64Bit(names.machine);
  }
  version.ProductName = ProductName();
  return version;
}

HardwareIdentity TLinuxSystemInfo::Hardware() {
  HardwareIdentity identity;
  const std::string dmi = FFolders.Path("/sys/class/dmi/id/");
  // Each field has its own error slot, so one unreadable file leaves the other fields intact.
  identity.Manufacturer = ReadValueFile(dmi + "sys_vendor", &identity.ManufacturerError);
  identity.Model = ReadValueFile(dmi + "product_name", &identity.ModelError);
  identity.Serial = ReadValueFile(dmi + "product_serial", &identity.SerialError);
  return identity;
}

std::vector<DiskDrive> TLinuxSystemInfo::DiskDrives() {
  std::vector<DiskDrive> drives;
  for (const auto& block : SortedEntries(FFolders.Path("/sys/block"))) {
    // Virtual block devices (loop, ram, dm-*, zram) have no device behind them.
    const fs::path device = block / "device";
    if (!ExistsOrLink(device)) continue;
    // Optical drives (SCSI type 5) are no disk drives.
    if (ReadValue(device / "type").value_or("") == "5") continue;
    DiskDrive drive;
    drive.Caption = ReadValue(device / "model").value_or("");
    // Without a model, the block name (for example "sda") serves as the caption.
    if (drive.Caption.empty()) drive.Caption = block.filename().string();
    drive.FirmwareRevision = ReadValue(device / "firmware_rev").value_or("");
    // firmware_rev comes first; when it is empty, the rev file is tried.
    if (drive.FirmwareRevision.empty()) drive.FirmwareRevision = ReadValue(device / "rev").value_or("");
    drives.push_back(std::move(drive));
  }
  return drives;
}

std::vector<VideoController> TLinuxSystemInfo::VideoControllers() {
  std::vector<VideoController> controllers;
  for (const auto& card : SortedEntries(FFolders.Path("/sys/class/drm"))) {
    // Only the cards themselves, not their connectors ("card0-HDMI-A-1").
    const std::string name = card.filename().string();
    // Only "card" followed by one or more digits passes: "card0" does, but "card",
    // "card0-HDMI-A-1" and "renderD128" do not.
    if (name.size() <= 4 || name.compare(0, 4, "card") != 0 ||
        name.find_first_not_of("0123456789", 4) != std::string::npos) {
      continue;
    }
    const fs::path device = card / "device";
    if (!ExistsOrLink(device)) continue;

    std::string ids;
    const auto vendor = ReadValue(device / "vendor");
    const auto model = ReadValue(device / "device");
    // The vendor and device files give "10de:1c82" from "0x10de" and "0x1c82"; without both files,
    // the uevent PCI_ID line is used instead.
    if (vendor && model) {
      ids = PciIdPart(*vendor) + ":" + PciIdPart(*model);
    } else if (auto pciId = UeventValue(device / "uevent", "PCI_ID")) {
      ids = UpperAscii(*pciId);
    }
    // The uevent DRIVER line comes first; the last part of the driver symlink is the fallback.
    std::string driver = UeventValue(device / "uevent", "DRIVER").value_or("");
    if (driver.empty()) {
      std::error_code ec;
      const fs::path link = fs::read_symlink(device / "driver", ec);
      if (!ec) driver = link.filename().string();
    }

    VideoController controller;
    // Both parts give "ids (driver)"; otherwise ids alone, then the driver alone, and finally the
    // card's folder name.
    if (!ids.empty() && !driver.empty()) {
      controller.Caption = ids + " (" + driver + ")";
    } else if (!ids.empty()) {
      controller.Caption = ids;
    } else {
      controller.Caption = driver.empty() ? card.filename().string() : driver;
    }
    // In-tree drivers carry no version of their own: they are the kernel's.
    if (!driver.empty()) controller.DriverVersion = ReadValue(FFolders.Path("/sys/module/" + driver + "/version")).value_or("");
    // Also reached when the module folder has no version file or the driver is unknown.
    if (controller.DriverVersion.empty()) controller.DriverVersion = KernelRelease();
    controllers.push_back(std::move(controller));
  }
  return controllers;
}

std::vector<NetworkAdapter> TLinuxSystemInfo::NetworkAdapters() {
  std::vector<NetworkAdapter> adapters;
  for (const auto& entry : SortedEntries(FFolders.Path("/sys/class/net"))) {
    // The loopback interface (ARPHRD_LOOPBACK) is no adapter.
    if (ReadValue(entry / "type").value_or("") == "772") continue;
    NetworkAdapter adapter;
    adapter.Name = entry.filename().string();
    adapter.Mac = UpperAscii(ReadValue(entry / "address").value_or(""));
    // Only exactly "up" counts, so an operstate of "unknown" or "dormant" gives false.
    adapter.Up = ReadValue(entry / "operstate").value_or("") == "up";

    adapter.Pci = IsPciDevice(entry / "device");
    adapters.push_back(std::move(adapter));
  }
  return adapters;
}

// Horizon and Citrix count as present when their install folders exist. The session host needs the
// xrdp binary and an xrdp.service entry in some ".wants" folder, and SessionHostReason explains
// the outcome in every case.
RemoteDesktopProducts TLinuxSystemInfo::DetectRemoteDesktopProducts() {
  RemoteDesktopProducts products;
  products.Horizon = ExistsOrLink(FFolders.Path("/usr/lib/vmware/viewagent"));
  products.Citrix = ExistsOrLink(FFolders.Path("/opt/Citrix/VDA"));

  if (!ExistsOrLink(FFolders.Path("/usr/sbin/xrdp"))) {
    products.SessionHostReason = "xrdp is not installed (no /usr/sbin/xrdp)";
    return products;
  }
  // Enabled means a "wants" link of some target; the link may point outside the
  // machine root, so it is looked at, not followed.
  for (const char* folder : {"/etc/systemd/system", "/lib/systemd/system", "/usr/lib/systemd/system"}) {
    // The folders are searched in the order listed, names sorted, and the first hit is reported,
    // for example "/etc/systemd/system/multi-user.target.wants/xrdp.service".
    for (const auto& wants : SortedEntries(FFolders.Path(folder))) {
      const std::string name = wants.filename().string();
      if (name.size() < 6 || name.compare(name.size() - 6, 6, ".wants") != 0) continue;
      if (ExistsOrLink(wants / "xrdp.service")) {
        products.SessionHost = true;
        products.SessionHostReason = "xrdp is installed and enabled (" + std::string(folder) + "/" + name + "/xrdp.service)";
        return products;
      }
    }
  }
  products.SessionHostReason = "xrdp is installed but not enabled";
  return products;
}

std::string TLinuxSystemInfo::MacAddressTowardHost(const std::string& ipv4) {
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(9);  // any port: connecting a UDP socket only picks the route
  // Text that is not a dotted IPv4 address gives an empty result before any socket is made.
  if (inet_pton(AF_INET, ipv4.c_str(), &peer.sin_addr) != 1) return {};

  // The socket is closed right after getsockname, so every later return leaves nothing open.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in local{};
  socklen_t length = sizeof local;
  const bool routed = ::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0 &&
                      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0;
  ::close(fd);
  // An unbound address means the kernel chose no source; there is no interface to look up.
  if (!routed || local.sin_addr.s_addr == htonl(INADDR_ANY)) return {};

  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::string interfaceName;
  // The first IPv4 entry holding the chosen local address names the interface.
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET || entry->ifa_name == nullptr) continue;
    if (reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr == local.sin_addr.s_addr) {
      interfaceName = entry->ifa_name;
      break;
    }
  }
  ::freeifaddrs(list);
  // The name becomes a path: an alias such as "eth0:1" names its device's folder.
  interfaceName = interfaceName.substr(0, interfaceName.find(':'));
  // Empty when no interface held the address; "." and ".." and names with '/' would leave
  // /sys/class/net when joined into the path.
  if (interfaceName.empty() || interfaceName == "." || interfaceName == ".." ||
      interfaceName.find('/') != std::string::npos) {
    return {};
  }

  const fs::path folder = FFolders.Path("/sys/class/net/" + interfaceName);
  // The loopback interface has no hardware address worth the name.
  if (ReadValue(folder / "type").value_or("") == "772") return {};
  return ReadValue(folder / "address").value_or("");
}

}  // namespace kestrum::platform
