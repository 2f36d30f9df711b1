#pragma once
// The simulated station's identity (sim/station.json): system information and accounts.
#include <map>
#include <string>
#include <vector>

#include "platform/accounts.h"
#include "platform/folders.h"
#include "platform/sim/sim_files.h"
#include "platform/system_info.h"

namespace kestrum::platform::sim {

struct TSimStation {
  std::string ComputerName = "SIMSTATION";
  RemoteDesktopProducts Products;
  OsVersion Os;
  HardwareIdentity Hardware;
  std::vector<DiskDrive> Disks;
  std::vector<VideoController> Video;
  std::vector<NetworkAdapter> Adapters;
  MachineResources Resources;
  // The adapter toward any server ("route_mac"); empty means the first adapter's.
  std::string RouteMac;
  std::vector<std::string> Admins;
  bool CurrentProcessAdmin = true;
  std::map<std::string, std::string> FullNames;  // user name -> full name
};

// Every field is optional; a missing one takes the default, a wrong one too, with a report.
TSimStation ParseStation(const json& value, const std::string& source);

using TStationFile = TJsonFile<TSimStation>;
std::unique_ptr<TStationFile> MakeStationFile(const Folders& folders);

class TSimSystemInfo : public ISystemInfo {
 public:
  explicit TSimSystemInfo(TStationFile& station) : FStation(station) {}
  std::string ComputerName() override;
  OsVersion GetOsVersion() override;
  HardwareIdentity Hardware() override;
  std::vector<DiskDrive> DiskDrives() override;
  std::vector<VideoController> VideoControllers() override;
  std::vector<NetworkAdapter> NetworkAdapters() override;
  RemoteDesktopProducts DetectRemoteDesktopProducts() override;
  MachineResources Resources() override;
  // "route_mac" of station.json, else the first adapter's MAC, whatever the host.
  std::string MacAddressTowardHost(const std::string& ipv4) override;

 private:
  TStationFile& FStation;
};

class TSimAccounts : public IAccounts {
 public:
  TSimAccounts(const Folders& folders, TStationFile& station);
  bool IsAdministrator(std::string_view user) override;
  bool IsProcessOwnerAdministrator(int pid) override;
  bool IsCurrentProcessAdministrator() override;
  std::optional<std::string> AccountId(std::string_view user) override;
  std::string AccountDomain(std::string_view user) override;
  std::string FullName(std::string_view user) override;
  // Recorded as {"action":"create_account","name":...}.
  bool EnsureSystemAccount(const std::string& name, std::string& error) override;

 private:
  const Folders& FFolders;
  TStationFile& FStation;
  // pid -> user of the simulated processes (sim/processes.json).
  TJsonFile<std::map<int, std::string>> FProcesses;
};

}  // namespace kestrum::platform::sim
