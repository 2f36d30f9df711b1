#pragma once
// The registry's place: named values under key paths below HKEY_LOCAL_MACHINE.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace kestrum::platform {

// The product key, under HKEY_LOCAL_MACHINE.
inline constexpr std::string_view kProductKey = "SOFTWARE\\Tessoline\\KestrumGuard";

enum class TRegValueType { String, DWord, Binary };

struct TRegValue {
  TRegValueType Type = TRegValueType::String;
  std::string Text;         // String
  std::uint32_t DWord = 0;  // DWord
  TBytes Binary;            // Binary

  static TRegValue FromString(std::string text);
  static TRegValue FromInteger(std::int32_t value);
  static TRegValue FromBinary(TBytes bytes);
  bool operator==(const TRegValue&) const = default;
};

class IKeyStore {
 public:
  virtual ~IKeyStore() = default;

  // Key paths are written as the registry writes them ("SOFTWARE\\Tessoline\\KestrumGuard")
  // and compared without case; value names are compared without case too.
  virtual bool KeyExists(std::string_view key) = 0;
  virtual std::optional<TRegValue> Read(std::string_view key, std::string_view name) = 0;
  // Creates the key when missing. Raises PlatformError when the store cannot be written;
  // the store on disk is then unchanged.
  virtual void Write(std::string_view key, std::string_view name, const TRegValue& value) = 0;
  // Removing a value that does not exist is not an error.
  virtual void Delete(std::string_view key, std::string_view name) = 0;
};

}  // namespace kestrum::platform
