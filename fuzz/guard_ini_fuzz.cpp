// "guard.ini", the station's settings file: decrypted, checked as UTF-8, parsed
// and applied as the service and StationDesk load it.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "common/crypto.h"
#include "common/settings.h"
#include "common/settings_file.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  using namespace kestrum;
  fuzz::PrepareProcess();
  static const TBytes key = ToBytes(TSettingsFile::Password());
  TSettings settings;
  try {
    settings.LoadBytes(fuzz::CipherInput(AData, ASize, key));
  } catch (const std::exception&) {
  }
  // What the service does next with settings it loaded.
  settings.GuardServerURL();
  settings.CheckUserURL();
  settings.BannerServletURL();
  return 0;
}
