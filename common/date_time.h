#pragma once
// The system's date-time values: a day count as a double since 1899-12-30 00:00
// (fraction = time of day), as stored raw in the key store ("NoLogDate").
#include <chrono>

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

// The raw 8 bytes of the double, little-endian.
TBytes DateTimeToBytes(TDateTime value);
// nullopt-free: raises std::invalid_argument for anything but 8 bytes.
TDateTime DateTimeFromBytes(const TBytes& bytes);

}  // namespace kestrum
