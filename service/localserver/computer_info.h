#pragma once
// The text description of the station for the lab server ("get_computer_info")
// and for the service's log at start: version, system, processor, memory,
// firmware, drives, adapters and the hardware identity, one item a line.
#include <string>

#include "platform/system_info.h"

namespace kestrum {

class TComputerInfo {
 public:
  // Every part below, each line ended by "\r" (the firmware's by "\n").
  static std::string PrintAllInfo();

  static std::string GetCPUName(const platform::MachineResources& AResources);
  static std::string GetCPUSpeed(const platform::MachineResources& AResources);
  static std::string GetRamValue(const platform::MachineResources& AResources);
  static std::string GetBIOSInfo(const platform::MachineResources& AResources);
  static std::string GetAllDriveInfo(const platform::MachineResources& AResources);
};

}  // namespace kestrum
