#pragma once
// The station's identity from the kernel and the files below the machine root
// (/sys, /etc, /usr), so that tests can point it at a fake tree.
#include <string_view>

#include "platform/folders.h"
#include "platform/system_info.h"

namespace kestrum::platform {

// The short host name (up to the first dot) in capitals; empty on failure.
std::string ShortHostNameUpper();

// "6.1.0-18-amd64" gives 6, 1, 0; missing parts are 0.
void ParseKernelRelease(std::string_view release, OsVersion& version);
// The kernel's machine types of 64-bit systems.
bool IsMachine64Bit(std::string_view machine);
// The value of one "NAME=value" line of an os-release file, unquoted; nullopt when absent.
std::optional<std::string> OsReleaseValue(std::string_view content, std::string_view name);

class TLinuxSystemInfo : public ISystemInfo {
 public:
  explicit TLinuxSystemInfo(Folders folders);

  std::string ComputerName() override;
  OsVersion GetOsVersion() override;
  HardwareIdentity Hardware() override;
  std::vector<DiskDrive> DiskDrives() override;
  std::vector<VideoController> VideoControllers() override;
  std::vector<NetworkAdapter> NetworkAdapters() override;
  RemoteDesktopProducts DetectRemoteDesktopProducts() override;
  MachineResources Resources() override;
  // By a connected UDP socket (nothing is sent): the local address the kernel
  // picks for the route, the interface holding that address, and its
  // /sys/class/net/<interface>/address below the machine root.
  std::string MacAddressTowardHost(const std::string& ipv4) override;

 private:
  std::string ProductName() const;

  Folders FFolders;
};

}  // namespace kestrum::platform
