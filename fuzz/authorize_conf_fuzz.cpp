// The authorization plug-in's "authorize.conf".
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "plugins/authorize/authorize_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  kestrum::fuzz::PrepareProcess();
  // The raw bytes go in whole as the file's text, and the parsed result is dropped, so only
  // parsing runs.
  kestrum::authorize::ParseAuthorizeConfig(kestrum::fuzz::AsText(AData, ASize));
  return 0;
}
