#pragma once
// The station's hardware identity, read once.
#include <memory>
#include <mutex>
#include <string>

namespace kestrum {

class TWMIInfo {
 public:
  // Creates the object on first use.
  static TWMIInfo& Instance();
  static void ReleaseInstance();

  const std::string& Manufacturer() const { return FManufacturer; }
  const std::string& Model() const { return FModel; }
  const std::string& Serial() const { return FSerial; }

  // "Manufacturer: %s\rModel: %s\rSerial: %s".
  std::string ToString() const;
  // The disks and video controllers, as the computer-information command shows them.
  static std::string GetDiskVideocardInfo();

 private:
  TWMIInfo();
  std::string FManufacturer;
  std::string FModel;
  std::string FSerial;
};

}  // namespace kestrum
