// The arguments of a process that holds an X socket or a virtual terminal (a
// student may start an X server of their own): NUL-separated as in
// /proc/PID/cmdline; and a display name as a session gives it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/linux/x_server.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  using namespace kestrum;
  fuzz::PrepareProcess();
  const std::string_view text = fuzz::AsText(AData, ASize);
  std::vector<std::string> arguments;
  for (const auto part : fuzz::Split(text, '\0', 4096)) arguments.emplace_back(part);
  platform::ReadXServerArguments(arguments);
  platform::LocalDisplayNumber(std::string(text));
  return 0;
}
