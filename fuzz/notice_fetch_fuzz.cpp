// The messenger's fetch of its message from the service: the answer decrypted
// with the key of the hand-over and read as a message document; and the
// hand-over itself, as the messenger reads it from the service.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "common/crypto.h"
#include "common/notice_link.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  using namespace kestrum;
  fuzz::PrepareProcess();
  static const TBytes key(16, 0x5A);
  try {
    const std::string text = BytesToString(TCrypto::Decrypt(fuzz::CipherInput(AData, ASize, key), key));
    noticelink::ParseNoticeDocument(text);
  } catch (const std::exception&) {
  }
  noticelink::ParseNoticeDocument(fuzz::AsText(AData, ASize));
  noticelink::ReadHandOver(TBytes(AData, AData + ASize));
  return 0;
}
