// The Manager's unattended "config.ini": parsed, and its values read as the
// unattended setup reads them (the server address goes to the log redacted).
#include <cstddef>
#include <cstdint>

#include "common/server_uri.h"
#include "fuzz/fuzz_support.h"
#include "manager/config_ini.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  using namespace kestrum;
  fuzz::PrepareProcess();
  const TConfigIni config = TConfigIni::Parse(fuzz::AsText(AData, ASize));
  for (const char* key : {"serverpassword", "unlockpassword", "room", "model", "image"}) {
    config.ReadString("Params", key);
  }
  if (const auto server = config.ReadString("Params", "serverip")) RedactUriPassword(*server);
  return 0;
}
