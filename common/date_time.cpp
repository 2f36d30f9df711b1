/*
 * Converts between system clock instants, ISO 8601 text and the day-count doubles of TDateTime,
 * and packs those doubles into bytes. ToDateTime turns milliseconds since the Unix epoch into days
 * since the day count's origin, adding the local zone offset on request. ReadIso8601Utc parses
 * with two helpers, Digits and Expect, which advance a shared position and report failure by
 * returning false.
 */
#include "common/date_time.h"

#include <cctype>
#include <charconv>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace kestrum {

namespace {
// Days from 1899-12-30 (the day count's origin) to 1970-01-01.
constexpr double kUnixEpochDays = 25569.0;
constexpr double kSecondsPerDay = 86400.0;
}  // namespace

TDateTime ToDateTime(std::chrono::system_clock::time_point utc, bool local) {
  using namespace std::chrono;
  // Milliseconds keep sub-second precision; 1970-01-02 00:00 UTC is 86400 s, which gives 25569 + 1
  // = 25570.0.
  const auto ms = duration_cast<milliseconds>(utc.time_since_epoch()).count();
  double seconds = static_cast<double>(ms) / 1000.0;
  if (local) {
    const std::time_t t = system_clock::to_time_t(utc);
    std::tm parts{};
    // tm_gmtoff is the local offset at that instant in seconds, daylight saving included, so +3600
    // adds 1/24 of a day.
    localtime_r(&t, &parts);
    seconds += static_cast<double>(parts.tm_gmtoff);
  }
  return kUnixEpochDays + seconds / kSecondsPerDay;
}

TDateTime Now() { return ToDateTime(std::chrono::system_clock::now(), true); }

TDateTime NowUTC() { return ToDateTime(std::chrono::system_clock::now(), false); }

namespace {

// Reads exactly ACount digits at APos.
bool Digits(std::string_view AText, std::size_t& APos, std::size_t ACount, int& AValue) {
  // All ACount characters are checked as digits first, so from_chars reads exactly that many and
  // never a sign.
  if (APos + ACount > AText.size()) return false;
  for (std::size_t i = APos; i < APos + ACount; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(AText[i]))) return false;
  }
  std::from_chars(AText.data() + APos, AText.data() + APos + ACount, AValue);
  APos += ACount;
  return true;
}

bool Expect(std::string_view AText, std::size_t& APos, char AChar) {
  if (APos >= AText.size() || AText[APos] != AChar) return false;
  ++APos;
  return true;
}

}  // namespace

std::optional<TDateTime> ReadIso8601Utc(std::string_view AText) {
  while (!AText.empty() && std::isspace(static_cast<unsigned char>(AText.front()))) AText.remove_prefix(1);
  while (!AText.empty() && std::isspace(static_cast<unsigned char>(AText.back()))) AText.remove_suffix(1);
  std::size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The date part is required; a text holding only a date stands for midnight.
  if (!Digits(AText, pos, 4, year) || !Expect(AText, pos, '-') || !Digits(AText, pos, 2, month) ||
      !Expect(AText, pos, '-') || !Digits(AText, pos, 2, day)) {
    return std::nullopt;
  }
  double fraction = 0;
  if (pos < AText.size()) {
    // A date may be followed only by a time, so "2026-12-14Z" fails here because a zone needs a
    // time before it.
    if (AText[pos] != 'T' && AText[pos] != 't' && AText[pos] != ' ') return std::nullopt;
    ++pos;
    if (!Digits(AText, pos, 2, hour) || !Expect(AText, pos, ':') || !Digits(AText, pos, 2, minute)) {
      return std::nullopt;
    }
    // Seconds are optional; a fraction after '.' or ',' needs at least one digit.
    if (pos < AText.size() && AText[pos] == ':') {
      ++pos;
      if (!Digits(AText, pos, 2, second)) return std::nullopt;
      if (pos < AText.size() && (AText[pos] == '.' || AText[pos] == ',')) {
        ++pos;
        double scale = 0.1;
        const std::size_t first = pos;
        while (pos < AText.size() && std::isdigit(static_cast<unsigned char>(AText[pos]))) {
          fraction += (AText[pos] - '0') * scale;
          scale /= 10;
          ++pos;
        }
        if (pos == first) return std::nullopt;
      }
    }
  }
  int offsetMinutes = 0;
  if (pos < AText.size()) {
    if (AText[pos] == 'Z' || AText[pos] == 'z') {
      ++pos;
    } else if (AText[pos] == '+' || AText[pos] == '-') {
      const int sign = AText[pos] == '-' ? -1 : 1;
      ++pos;
      int offsetHours = 0, offsetRest = 0;
      if (!Digits(AText, pos, 2, offsetHours)) return std::nullopt;
      // Whatever follows the offset hours must be two minute digits, with an optional ':', so both
      // "+05:30" and "+0530" pass.
      if (pos < AText.size()) {
        Expect(AText, pos, ':');
        if (!Digits(AText, pos, 2, offsetRest)) return std::nullopt;
      }
      if (offsetHours > 23 || offsetRest > 59) return std::nullopt;
      offsetMinutes = sign * (offsetHours * 60 + offsetRest);
    }
  }
  // Any text left unread fails the whole value; second may be 60.
  if (pos != AText.size() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  using namespace std::chrono;
  const year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                            std::chrono::day(static_cast<unsigned>(day))};
  // year_month_day::ok() rejects impossible dates such as February 30.
  if (!date.ok()) return std::nullopt;
  const double days = static_cast<double>(sys_days(date).time_since_epoch().count());
  // The offset is subtracted: "1970-01-02T06:00+06:00" gives 21600 - 21600 = 0 seconds on day 1,
  // so 25570.0.
  const double seconds = hour * 3600.0 + minute * 60.0 + second + fraction - offsetMinutes * 60.0;
  return kUnixEpochDays + days + seconds / kSecondsPerDay;
}

TBytes DateTimeToBytes(TDateTime value) {
  static_assert(sizeof(double) == 8);
  TBytes bytes(8);
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value, 8);
  // Byte i takes bits 8i..8i+7, so the output is little-endian whatever the host's byte order.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(bits >> (8 * i));
  return bytes;
}

TDateTime DateTimeFromBytes(const TBytes& bytes) {
  if (bytes.size() != 8) throw std::invalid_argument("A date value has 8 bytes");
  std::uint64_t bits = 0;
  // The exact inverse of DateTimeToBytes: byte i fills bits 8i..8i+7.
  for (int i = 0; i < 8; ++i) bits |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
  double value = 0;
  std::memcpy(&value, &bits, 8);
  return value;
}

}  // namespace kestrum
