// The key store's text (a registry export file): parsed, read, changed and
// written back as the key store does.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/reg_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  using namespace kestrum;
  using namespace kestrum::platform;
  fuzz::PrepareProcess();
  regtext::TDocument document = regtext::Parse(fuzz::AsText(AData, ASize), "registry.reg");
  constexpr const char* kKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Tessoline\\KestrumGuard";
  regtext::HasKey(document, kKey);
  regtext::Find(document, kKey, "ServerURL");
  const TRegValue value = TRegValue::FromString("http://127.0.0.1/kestrum");
  regtext::Change(document, kKey, "ServerURL", &value);
  regtext::Change(document, kKey, "loglevel", nullptr);
  const std::string written = regtext::Serialise(document);
  // What was written is read back as the next start reads it.
  regtext::Parse(written, "registry.reg");
  return 0;
}
