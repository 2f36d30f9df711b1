/*
 * Builds the station description in a fixed order: the version, the system, the processor,
 * frequency and RAM lines, the firmware line, the drive table, one MAC address per line, then the
 * WMI text. The machine resources are read once and passed to every Get* helper. If reading them
 * throws, a warning is logged and default-constructed resources are used, so every line still
 * appears, with empty or zero values.
 */
#include "service/localserver/computer_info.h"

#include <exception>
#include <vector>

#include <fmt/format.h>

#include "common/logger.h"
#include "common/mac_address.h"
#include "common/win_utils.h"
#include "common/wmi_info.h"
#include "platform/platform.h"

namespace kestrum {

namespace {
// Integer division truncates: 1,572,864 bytes give "1Mb".
std::string Mebibytes(std::uint64_t ABytes) { return std::to_string(ABytes / 1024 / 1024) + "Mb"; }
}  // namespace

std::string TComputerInfo::GetCPUName(const platform::MachineResources& AResources) {
  return "Processor: " + AResources.Processor + "\r";
}

std::string TComputerInfo::GetCPUSpeed(const platform::MachineResources& AResources) {
  return fmt::format("Frequency: ~{} MHz\r", AResources.ProcessorMhz);
}

std::string TComputerInfo::GetRamValue(const platform::MachineResources& AResources) {
  return fmt::format("RAM: ~{} Mb\r", AResources.MemoryBytes / 1024 / 1024);
}

std::string TComputerInfo::GetBIOSInfo(const platform::MachineResources& AResources) {
  std::string text;
  // Vendor, version and date are joined by single spaces and empty parts are skipped, so vendor
  // "A", an empty version and date "D" give "A D".
  for (const std::string* part : {&AResources.BiosVendor, &AResources.BiosVersion, &AResources.BiosDate}) {
    if (part->empty()) continue;
    if (!text.empty()) text += ' ';
    text += *part;
  }
  return "BIOS Version: " + text + "\n";
}

std::string TComputerInfo::GetAllDriveInfo(const platform::MachineResources& AResources) {
  std::string text = "Logical Drives:\rLetter Type       FileSystem Label       Capacity   Available \r";
  // A rule of 62 dashes under the column heads.
  text += std::string(62, '-') + "\r";
  for (const auto& drive : AResources.Drives) {
    // The name is padded to 6 columns and the type to 10; an empty type shows as "?".
    text += fmt::format("{:<6} {:<10}", drive.Name, drive.Type.empty() ? std::string("?") : drive.Type);
    // Only drives of type "Fixed" get the file system, label, capacity and free-space columns;
    // other rows end after the type.
    if (drive.Type == "Fixed") {
      text += fmt::format(" {:<10} {:<11} {:>10} {:>10}", drive.FileSystem, drive.Label, Mebibytes(drive.Capacity),
                          Mebibytes(drive.Available));
    }
    text += "\r";
  }
  return text;
}

std::string TComputerInfo::PrintAllInfo() {
  std::string text = std::string("Kestrum Guard Version: ") + KESTRUM_VERSION + "\r";
  text += GetOSDescription() + "\r";
  platform::MachineResources resources;
  try {
    resources = platform::Current().SystemInfo().Resources();
  } catch (const std::exception& e) {
    TLogger::Warning(std::string("Error processing logical disks ") + e.what());
  }
  text += GetCPUName(resources);
  text += GetCPUSpeed(resources);
  text += GetRamValue(resources);
  text += GetBIOSInfo(resources);
  text += GetAllDriveInfo(resources);
  text += "Mac Address(es):\r";
  std::vector<std::string> macs;
  GetPciMacAddresses(macs);
  for (const auto& mac : macs) text += mac + "\r";
  text += "\r";
  text += TWMIInfo::Instance().ToString();
  return text;
}

}  // namespace kestrum
