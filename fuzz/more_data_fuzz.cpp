// "more.data", the cached accounts as the lab server sends them and the service
// keeps them: decrypted with the "more.data" key, checked as UTF-8, parsed.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "common/more_data_key.h"
#include "fuzz/fuzz_support.h"
#include "service/serverlink/cached_accounts.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  using namespace kestrum;
  fuzz::PrepareProcess();
  static const TBytes key = MoreDataKey();
  TCachedAccounts accounts;
  try {
    accounts.LoadFromBytes(fuzz::CipherInput(AData, ASize, key));
    accounts.CheckPassword("admin", "secret");
  } catch (const std::exception&) {
  }
  return 0;
}
