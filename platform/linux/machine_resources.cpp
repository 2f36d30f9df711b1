// The processor, memory, firmware and mounted file systems of the station, from
// /proc, /sys and /dev/disk below the machine root.
#include <sys/statvfs.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "platform/linux/linux_system_info.h"
#include "platform/linux/sysfs.h"

namespace kestrum::platform {

namespace {

namespace fs = std::filesystem;

// The value after the colon of the first "name : value" line of /proc/cpuinfo.
std::string CpuInfoValue(const std::string& AText, const std::string& AName) {
  // Trailing spaces and tabs are trimmed from the name, so "model name\t: X" matches "model name",
  // but leading ones are kept. A line with nothing after the colon gives an empty string, and so
  // does a missing name.
  std::istringstream lines(AText);
  for (std::string line; std::getline(lines, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    name.erase(name.find_last_not_of(" \t") + 1);
    if (name != AName) continue;
    const auto start = line.find_first_not_of(" \t", colon + 1);
    return start == std::string::npos ? std::string() : line.substr(start);
  }
  return {};
}

// "\x20" and the like, as mount tables and udev's names escape them.
std::string Unescape(const std::string& AText) {
  std::string out;
  for (std::size_t i = 0; i < AText.size(); ++i) {
    // Two forms are decoded: "\x" with two hex digits, and a backslash with three octal digits,
    // such as "\040" for a space. Each needs three characters after the backslash and consumes
    // four in all, counting the loop's ++.
    if (AText[i] == '\\' && i + 3 < AText.size() && AText[i + 1] == 'x') {
      out.push_back(static_cast<char>(std::stoi(AText.substr(i + 2, 2), nullptr, 16)));
      i += 3;
    } else if (AText[i] == '\\' && i + 3 < AText.size() && std::isdigit(static_cast<unsigned char>(AText[i + 1]))) {
      out.push_back(static_cast<char>(std::stoi(AText.substr(i + 1, 3), nullptr, 8)));
      i += 3;
    } else {
      out.push_back(AText[i]);
    }
  }
  return out;
}

bool IsRemote(const std::string& AType) {
  static const std::set<std::string> remote = {"nfs", "nfs4", "cifs", "smb3", "smbfs", "sshfs", "fuse.sshfs", "9p"};
  return remote.count(AType) > 0;
}

}  // namespace

MachineResources TLinuxSystemInfo::Resources() {
  MachineResources resources;
  const std::string cpuinfo = ReadWholeFile(FFolders.Path("/proc/cpuinfo")).value_or("");
  resources.Processor = CpuInfoValue(cpuinfo, "model name");
  if (const auto maximum = ReadValueFile(FFolders.Path("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq"))) {
    try {
      // cpuinfo_max_freq is in kHz, so 3400000 becomes 3400 MHz. A value that does not parse skips
      // the assignment.
      resources.ProcessorMhz = static_cast<int>(std::lround(std::stod(*maximum) / 1000.0));
    } catch (const std::exception&) {
    }
  }
  // Falls back to the first "cpu MHz" line of /proc/cpuinfo, already in MHz, when the sysfs value
  // is missing, unparsable or rounds to 0.
  if (resources.ProcessorMhz == 0) {
    try {
      resources.ProcessorMhz = static_cast<int>(std::lround(std::stod(CpuInfoValue(cpuinfo, "cpu MHz"))));
    } catch (const std::exception&) {
    }
  }
  const std::string meminfo = ReadWholeFile(FFolders.Path("/proc/meminfo")).value_or("");
  try {
    // A MemTotal line reads like "16318480 kB". stoull stops at the space, and the kibibytes
    // become bytes. A missing line makes stoull throw, so MemoryBytes is not set here.
    resources.MemoryBytes = std::stoull(CpuInfoValue(meminfo, "MemTotal")) * 1024;
  } catch (const std::exception&) {
  }
  const std::string dmi = FFolders.Path("/sys/class/dmi/id/");
  resources.BiosVendor = ReadValueFile(dmi + "bios_vendor").value_or("");
  resources.BiosVersion = ReadValueFile(dmi + "bios_version").value_or("");
  resources.BiosDate = ReadValueFile(dmi + "bios_date").value_or("");

  // Labels by device, from udev's links.
  std::map<std::string, std::string> labels;
  std::error_code error;
  const std::string byLabel = FFolders.Path("/dev/disk/by-label");
  // Each by-label link resolves to its device node, so the map goes from, say, /dev/sda1 to its
  // label. A link that does not resolve is skipped. Clearing the error keeps one bad link from
  // ending the walk.
  for (fs::directory_iterator it(byLabel, error), end; !error && it != end; it.increment(error)) {
    const auto device = fs::canonical(it->path(), error);
    if (!error) labels[device.string()] = Unescape(it->path().filename().string());
    error.clear();
  }
  std::set<std::string> seenDevices, seenPlaces;
  std::istringstream mounts(ReadWholeFile(FFolders.Path("/proc/self/mounts")).value_or(""));
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::string device, place, type;
    // Only source, mount point and type are used; the mount point comes escaped.
    if (!(fields >> device >> place >> type)) continue;
    place = Unescape(place);
    LogicalDrive drive;
    drive.Name = place;
    drive.FileSystem = type;
    if (IsRemote(type)) {
      drive.Type = "Remote";
    } else if (device.rfind("/dev/", 0) == 0) {
      // A device mounted in several places (bind mounts) is one drive.
      if (!seenDevices.insert(device).second) continue;
      const std::string name = fs::path(device).filename().string();
      const std::string removable = ReadValueFile(FFolders.Path("/sys/class/block/" + name + "/removable")).value_or("0");
      // Block names beginning "sr" are optical drives. Otherwise the sysfs removable flag decides,
      // and a missing flag counts as "0", so the drive is Fixed.
      drive.Type = name.rfind("sr", 0) == 0 ? "CD_ROM" : removable == "1" ? "Removable" : "Fixed";
      // Resolved the same way as the by-label links, so both sides of the label lookup are
      // canonical paths under the machine root.
      const auto canonical = fs::canonical(FFolders.Path(device), error);
      if (!error) {
        if (const auto label = labels.find(canonical.string()); label != labels.end()) drive.Label = label->second;
      }
      error.clear();
    } else {
      // Sources that are neither a remote type nor a /dev node, such as proc or tmpfs, are left
      // out.
      continue;
    }
    // A mount point listed twice keeps its first entry. This also applies to remote mounts, which
    // skip the device check.
    if (!seenPlaces.insert(place).second) continue;
    // Only fixed drives get sizes. The counts are widened to 64 bits before multiplying: 1,000,000
    // blocks of 4096 bytes gives 4,096,000,000 bytes.
    if (drive.Type == "Fixed") {
      struct statvfs space {};
      if (::statvfs(FFolders.Path(place).c_str(), &space) == 0) {
        drive.Capacity = static_cast<std::uint64_t>(space.f_blocks) * space.f_frsize;
        drive.Available = static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize;
      }
    }
    resources.Drives.push_back(std::move(drive));
  }
  return resources;
}

}  // namespace kestrum::platform
