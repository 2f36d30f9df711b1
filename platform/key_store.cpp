#include "platform/key_store.h"

namespace kestrum::platform {

TRegValue TRegValue::FromString(std::string text) {
  TRegValue value;
  value.Type = TRegValueType::String;
  value.Text = std::move(text);
  return value;
}

TRegValue TRegValue::FromInteger(std::int32_t number) {
  TRegValue value;
  value.Type = TRegValueType::DWord;
  // The registry keeps a DWORD; a negative integer is its two's complement.
  value.DWord = static_cast<std::uint32_t>(number);
  return value;
}

TRegValue TRegValue::FromBinary(TBytes bytes) {
  TRegValue value;
  value.Type = TRegValueType::Binary;
  value.Binary = std::move(bytes);
  return value;
}

}  // namespace kestrum::platform
