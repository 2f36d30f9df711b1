#include "common/date_time.h"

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
  const auto ms = duration_cast<milliseconds>(utc.time_since_epoch()).count();
  double seconds = static_cast<double>(ms) / 1000.0;
  if (local) {
    const std::time_t t = system_clock::to_time_t(utc);
    std::tm parts{};
    localtime_r(&t, &parts);
    seconds += static_cast<double>(parts.tm_gmtoff);
  }
  return kUnixEpochDays + seconds / kSecondsPerDay;
}

TDateTime Now() { return ToDateTime(std::chrono::system_clock::now(), true); }

TDateTime NowUTC() { return ToDateTime(std::chrono::system_clock::now(), false); }

TBytes DateTimeToBytes(TDateTime value) {
  static_assert(sizeof(double) == 8);
  TBytes bytes(8);
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value, 8);
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(bits >> (8 * i));
  return bytes;
}

TDateTime DateTimeFromBytes(const TBytes& bytes) {
  if (bytes.size() != 8) throw std::invalid_argument("A date value has 8 bytes");
  std::uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
  double value = 0;
  std::memcpy(&value, &bits, 8);
  return value;
}

}  // namespace kestrum
