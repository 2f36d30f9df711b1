#pragma once
// Small stateless helpers shared by all programs: the product key, texts, times,
// the program data folder and the jitter of periods.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/date_time.h"
#include "platform/types.h"

namespace kestrum {

// A product-key value that is missing or unreadable.
class ERegistryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TUtils {
 public:
  // Integer value of the product key; raises ERegistryError when missing.
  static std::int32_t ReadIntegerRegistryKey(std::string_view AName);
  // String value of the product key; empty when missing.
  static std::string ReadRegistryKey(std::string_view AName);
  // The same, or ADefault when it is missing, empty or cannot be read (logged).
  static std::string ReadRegistryKeyOr(std::string_view AName, std::string_view ADefault);
  // Raise platform::PlatformError when the key store cannot be written.
  static void WriteRegistryKey(std::string_view AName, std::string_view AValue);
  static void WriteIntegerRegistryKey(std::string_view AName, std::int32_t AValue);
  static void WriteDateRegistryKey(std::string_view AName, TDateTime AValue);
  // Raw 8-byte date value; raises ERegistryError when missing or not 8 bytes.
  static TDateTime ReadDateRegistryKey(std::string_view AName);
  static void DeleteRegistryValue(std::string_view AName);

  // The text without the control characters 0-8, 11, 12 and 14-31.
  static std::string FilterString(std::string_view AText);
  // "yyyy-mm-ddThh:nn:ss"; no time-zone conversion.
  static std::string formatUTCTime(TDateTime ADateTime);
};

// The program data folder, with a trailing slash.
std::string GetDataFolder();

// A random whole number r with round(0.8 p) <= r < round(1.2 p), halves to even.
// Periods too small to have such a range get kMinimumJitterInterval.
inline constexpr int kMinimumJitterInterval = 100;
int JitterInterval(int p);

// Texts: trimmed of blanks and control characters at both ends; ASCII case folding.
std::string Trim(std::string_view text);
std::string LowerCase(std::string_view text);
bool SameText(std::string_view a, std::string_view b);
bool StartsWithText(std::string_view text, std::string_view prefix);
// A whole decimal number (optional sign); nullopt for anything else or out of range.
std::optional<std::int32_t> TryStrToInt(std::string_view text);
// "true"/"false" in any case, or a whole number (non-zero is true).
std::optional<bool> TryStrToBool(std::string_view text);
// Valid UTF-8 without overlong forms or surrogates.
bool IsValidUtf8(std::string_view text);

}  // namespace kestrum
