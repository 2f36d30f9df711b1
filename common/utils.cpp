/*
 * Reads and writes typed values under the product key through the platform key store, and offers
 * text, number, time and UTF-8 helpers. The readers treat a missing value differently: the integer
 * and date readers throw ERegistryError, the string reader returns empty text, and
 * ReadRegistryKeyOr substitutes a default. Dates are stored as 8-byte binary values and read back
 * only when exactly 8 bytes are present.
 */
#include "common/utils.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <random>

#include "common/logger.h"
#include "platform/platform.h"

namespace kestrum {

namespace {

platform::IKeyStore& Store() { return platform::Current().KeyStore(); }

// Every byte at or below the space counts as blank, so tabs, line breaks and all control
// characters; bytes from 128 up do not.
bool IsBlank(char c) { return static_cast<unsigned char>(c) <= ' '; }

}  // namespace

std::int32_t TUtils::ReadIntegerRegistryKey(std::string_view AName) {
  const auto value = Store().Read(platform::kProductKey, AName);
  if (!value) throw ERegistryError(fmt::format("Registry value {} is missing", AName));
  if (value->Type != platform::TRegValueType::DWord) {
    throw ERegistryError(fmt::format("Registry value {} is not an integer", AName));
  }
  return static_cast<std::int32_t>(value->DWord);
}

std::string TUtils::ReadRegistryKeyOr(std::string_view AName, std::string_view ADefault) {
  std::string value;
  try {
    value = ReadRegistryKey(AName);
  } catch (const std::exception& e) {
    TLogger::Fine("Can not read " + std::string(AName) + " - " + e.what());
  }
  return value.empty() ? std::string(ADefault) : value;
}

std::string TUtils::ReadRegistryKey(std::string_view AName) {
  const auto value = Store().Read(platform::kProductKey, AName);
  if (!value) return {};
  switch (value->Type) {
    case platform::TRegValueType::String:
      return value->Text;
    case platform::TRegValueType::DWord:
      return std::to_string(static_cast<std::int32_t>(value->DWord));
    case platform::TRegValueType::Binary:
      // Binary values, such as dates from WriteDateRegistryKey, have no text form and read as
      // empty.
      return {};
  }
  return {};
}

void TUtils::WriteRegistryKey(std::string_view AName, std::string_view AValue) {
  Store().Write(platform::kProductKey, AName, platform::TRegValue::FromString(std::string(AValue)));
}

void TUtils::WriteIntegerRegistryKey(std::string_view AName, std::int32_t AValue) {
  Store().Write(platform::kProductKey, AName, platform::TRegValue::FromInteger(AValue));
}

void TUtils::WriteDateRegistryKey(std::string_view AName, TDateTime AValue) {
  Store().Write(platform::kProductKey, AName, platform::TRegValue::FromBinary(DateTimeToBytes(AValue)));
}

TDateTime TUtils::ReadDateRegistryKey(std::string_view AName) {
  const auto value = Store().Read(platform::kProductKey, AName);
  if (!value) throw ERegistryError(fmt::format("Registry value {} is missing", AName));
  if (value->Type != platform::TRegValueType::Binary || value->Binary.size() != 8) {
    throw ERegistryError(fmt::format("Registry value {} is not a date", AName));
  }
  return DateTimeFromBytes(value->Binary);
}

void TUtils::DeleteRegistryValue(std::string_view AName) { Store().Delete(platform::kProductKey, AName); }

std::string TUtils::FilterString(std::string_view AText) {
  std::string out;
  out.reserve(AText.size());
  for (char c : AText) {
    const auto u = static_cast<unsigned char>(c);
    // Tab, line feed, carriage return and every byte from 32 up, DEL and non-ASCII bytes included,
    // are kept.
    if (u < 32 && c != '\t' && c != '\n' && c != '\r') continue;
    out += c;
  }
  return out;
}

std::string TUtils::formatUTCTime(TDateTime ADateTime) {
  // Whole seconds of the day count (1899-12-30 is day 0, 1970-01-01 day 25569).
  using namespace std::chrono;
  // Half a millisecond is added before flooring so a value a hair below a whole second from
  // floating-point error still lands on it; a fraction 0.5 of a day gives 43200 seconds, 12:00:00.
  const auto total = static_cast<long long>(std::floor(ADateTime * 86400.0 + 0.5e-3));
  const sys_seconds moment{seconds{total - 25569LL * 86400}};
  // Flooring to days rather than truncating keeps the time of day non-negative for moments before
  // 1970.
  const auto day = floor<days>(moment);
  const year_month_day date{day};
  const hh_mm_ss time{moment - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count());
}

std::string GetDataFolder() { return platform::Current().GetFolders().ProgramDataFolder(); }

int JitterInterval(int p) {
  // std::nearbyint rounds halves to even in the default rounding mode.
  const int low = static_cast<int>(std::nearbyint(0.8 * p));
  const int high = static_cast<int>(std::nearbyint(1.2 * p));
  if (high <= low) return std::max(low, kMinimumJitterInterval);
  // One engine per thread, seeded once, so concurrent callers never share generator state.
  thread_local std::mt19937 generator{std::random_device{}()};
  std::uniform_int_distribution<int> pick(low, high - 1);
  return pick(generator);
}

std::string Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

std::string LowerCase(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return out;
}

bool SameText(std::string_view a, std::string_view b) {
  // The size check avoids two copies when lengths differ; folding is ASCII-only, so non-ASCII
  // bytes must match exactly.
  return a.size() == b.size() && LowerCase(a) == LowerCase(b);
}

bool StartsWithText(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && SameText(text.substr(0, prefix.size()), prefix);
}

std::optional<std::int32_t> TryStrToInt(std::string_view text) {
  std::string trimmed = Trim(text);
  std::string_view digits = trimmed;
  // from_chars refuses a leading '+', so it is stripped here; values beyond the 32-bit range give
  // result_out_of_range and so nullopt.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::int32_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::optional<bool> TryStrToBool(std::string_view text) {
  const std::string trimmed = Trim(text);
  if (SameText(trimmed, "true")) return true;
  if (SameText(trimmed, "false")) return false;
  // "2" and "-1" are true, "0" false, "yes" nullopt.
  if (const auto number = TryStrToInt(trimmed)) return *number != 0;
  return std::nullopt;
}

bool IsValidUtf8(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    int extra = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The lead byte needs extra continuation bytes after it; a sequence that would run past the
    // end makes the text invalid.
    if (i + static_cast<std::size_t>(extra) >= n) return false;
    for (int k = 1; k <= extra; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    // kMin rejects overlong forms, e.g. C0 80 decodes to 0, below 0x80; the other tests reject
    // code points above U+10FFFF and surrogates.
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += static_cast<std::size_t>(extra) + 1;
  }
  return true;
}

}  // namespace kestrum
