#pragma once
// What the station is: its name, operating system, hardware and network adapters.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrum::platform {

struct OsVersion {
  int Major = 0;
  int Minor = 0;
  int Build = 0;             // the kernel's patch level
  bool Is64Bit = false;      // from the machine type
  std::string ProductName;   // the distribution's name, from os-release
};

struct HardwareIdentity {
  // Each is empty when it cannot be read; the error says why.
  std::optional<std::string> Manufacturer, Model, Serial;
  std::string ManufacturerError, ModelError, SerialError;
};

struct DiskDrive {
  std::string Caption;
  std::string FirmwareRevision;
};

struct VideoController {
  std::string Caption;
  std::string DriverVersion;
};

struct NetworkAdapter {
  std::string Name;
  std::string Mac;   // "00:1A:2B:3C:4D:5E"
  bool Pci = false;  // a physical PCI device
  bool Up = false;
};

// A mounted file system the station's description lists.
struct LogicalDrive {
  std::string Name;        // where it is mounted
  std::string Type;        // "Fixed", "Removable", "Remote", "CD_ROM", "RAMDISK", "Unknown"
  std::string FileSystem;  // "ext4", "vfat", ...
  std::string Label;
  std::uint64_t Capacity = 0;   // bytes; fixed drives only
  std::uint64_t Available = 0;  // bytes
};

// What the computer description tells of the machine; empty texts and 0 when unknown.
struct MachineResources {
  std::string Processor;  // the processor's brand text
  int ProcessorMhz = 0;
  std::uint64_t MemoryBytes = 0;
  std::string BiosVendor, BiosVersion, BiosDate;
  std::vector<LogicalDrive> Drives;
};

// The installed remote-desktop products the station type is detected from.
struct RemoteDesktopProducts {
  bool Horizon = false;          // the Horizon agent
  bool Citrix = false;           // the Citrix virtual delivery agent
  bool SessionHost = false;      // a remote-desktop session host, installed and enabled
  std::string SessionHostReason; // what was looked at, for the log
};

class ISystemInfo {
 public:
  virtual ~ISystemInfo() = default;
  // The short host name in capitals; empty on failure.
  virtual std::string ComputerName() = 0;
  virtual OsVersion GetOsVersion() = 0;
  virtual HardwareIdentity Hardware() = 0;
  virtual std::vector<DiskDrive> DiskDrives() = 0;
  virtual std::vector<VideoController> VideoControllers() = 0;
  virtual std::vector<NetworkAdapter> NetworkAdapters() = 0;
  virtual RemoteDesktopProducts DetectRemoteDesktopProducts() = 0;
  virtual MachineResources Resources() = 0;
  // The MAC ("00:1a:2b:3c:4d:5e") of the adapter the system would send through
  // to reach the host at this dotted IPv4 address; empty when there is none (no
  // route, the loopback interface, an adapter without a hardware address) or the
  // text is not an IPv4 address.
  virtual std::string MacAddressTowardHost(const std::string& ipv4) = 0;
};

}  // namespace kestrum::platform
