// An X server's authority file (the server may be a student's, the file theirs):
// the cookie chosen for a display.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/linux/x_server.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  kestrum::fuzz::PrepareProcess();
  if (ASize == 0) return 0;
  // The first byte picks the display looked for; the rest is the file.
  std::vector<std::uint8_t> bytes(AData + 1, AData + ASize);
  bytes.push_back(0);  // fmemopen needs a buffer even for an empty file
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(::fmemopen(bytes.data(), ASize - 1, "rb"), std::fclose);
  if (!file) return 0;
  kestrum::platform::FindDisplayCookie(file.get(), AData[0] % 16);
  return 0;
}
