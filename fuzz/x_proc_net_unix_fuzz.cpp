// The X server discovery's /proc/net/unix text, which a student shapes by
// listening on sockets of their own.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/linux/x_server.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  kestrum::fuzz::PrepareProcess();
  kestrum::platform::ListeningXSockets(std::string(kestrum::fuzz::AsText(AData, ASize)));
  return 0;
}
