#pragma once
// The system's date-time values: a day count as a double since 1899-12-30 00:00
// (fraction = time of day), as stored raw in the key store ("NoLogDate").
#include <chrono>
#include <optional>
#include <string_view>

#include "platform/types.h"

namespace kestrum {

using TDateTime = double;

// The current local time.
TDateTime Now();
// The current universal time.
TDateTime NowUTC();
TDateTime ToDateTime(std::chrono::system_clock::time_point utc, bool local);
// One hour as a day fraction.
inline constexpr TDateTime kOneHour = 1.0 / 24.0;

// An ISO 8601 date-time ("2026-12-14T10:30:00", a fraction of seconds, "Z" or
// an offset "+01:00"/"-0530") as universal time; a text without a zone is taken
// as universal already. nullopt for anything else, also for impossible dates.
std::optional<TDateTime> ReadIso8601Utc(std::string_view AText);

// The raw 8 bytes of the double, little-endian.
TBytes DateTimeToBytes(TDateTime value);
// nullopt-free: raises std::invalid_argument for anything but 8 bytes.
TDateTime DateTimeFromBytes(const TBytes& bytes);

}  // namespace kestrum
