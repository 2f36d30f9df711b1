/*
 * Gathers the station's manufacturer, model and serial into one process-wide instance, and lists
 * disks and video controllers on demand. Instance and ReleaseInstance share one mutex so creation
 * and release do not race; a reference from Instance holds only until ReleaseInstance, after which
 * the next Instance queries the hardware again.
 */
#include "common/wmi_info.h"

#include <fmt/format.h>

#include "common/logger.h"
#include "platform/platform.h"

namespace kestrum {

namespace {
std::mutex gInstanceLock;
std::unique_ptr<TWMIInfo> gInstance;

// A missing value is logged as the label followed by its error text, and stored as empty text.
std::string Take(const std::optional<std::string>& value, const std::string& error, const char* what) {
  if (value) return *value;
  TLogger::Fine(std::string(what) + error);
  return {};
}
}  // namespace

TWMIInfo::TWMIInfo() {
  platform::HardwareIdentity identity;
  try {
    identity = platform::Current().SystemInfo().Hardware();
  } catch (const std::exception& e) {
    // A failure of the whole hardware query becomes the error of all three fields, so each is
    // logged with the same message.
    identity.ManufacturerError = identity.ModelError = identity.SerialError = e.what();
  }
  FManufacturer = Take(identity.Manufacturer, identity.ManufacturerError, "Error get maufacturer from WMI - ");
  FModel = Take(identity.Model, identity.ModelError, "Error get model from WMI - ");
  FSerial = Take(identity.Serial, identity.SerialError, "Error get serial from WMI - ");
}

TWMIInfo& TWMIInfo::Instance() {
  std::lock_guard lock(gInstanceLock);
  if (!gInstance) gInstance.reset(new TWMIInfo());
  return *gInstance;
}

void TWMIInfo::ReleaseInstance() {
  std::lock_guard lock(gInstanceLock);
  gInstance.reset();
}

std::string TWMIInfo::ToString() const {
  // Fields are separated by carriage returns alone, not line feeds.
  return fmt::format("Manufacturer: {}\rModel: {}\rSerial: {}", FManufacturer, FModel, FSerial);
}

// Queried afresh on each call, unlike the cached identity; a disk without a firmware revision is
// listed by caption alone.
std::string TWMIInfo::GetDiskVideocardInfo() {
  auto& info = platform::Current().SystemInfo();
  std::string text = "Physical Harddisks:\n";
  for (const auto& disk : info.DiskDrives()) {
    text += disk.FirmwareRevision.empty() ? fmt::format("{}\n", disk.Caption)
                                          : fmt::format("{} (Firmware - {})\n", disk.Caption, disk.FirmwareRevision);
  }
  text += "\nVideocards:\n";
  for (const auto& card : info.VideoControllers()) {
    text += fmt::format("{} (Driver Version - {})\n", card.Caption, card.DriverVersion);
  }
  return text;
}

}  // namespace kestrum
