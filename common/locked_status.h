#pragma once
// The lock status of a screen, shared by the service and the UI module, and its
// three spellings: the lab server's text, the UI module's enumeration name and the
// ordinal digit of the status answer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrum {

enum TLockedStatus : std::uint8_t { lsUnlocked = 0, lsHalflocked = 1, lsLocked = 2 };

// The lab server's texts: "unlocked", "halflocked", "locked". Empty for a value
// outside the enumeration.
std::string LockedStatusToText(TLockedStatus Value);
// A text of the lab server. Any other text (case matters: "Locked" is not
// "locked") is logged at Severe "Unknown lock_status has been received" and
// counts as lsUnlocked.
TLockedStatus LockedStatusFromText(std::string_view AText);
// The enumeration name the UI module speaks: "lsUnlocked", "lsHalflocked",
// "lsLocked". Empty for a value outside the enumeration.
std::string LockedStatusName(TLockedStatus Value);
// The reverse of LockedStatusName; nothing for any other text.
std::optional<TLockedStatus> LockedStatusFromName(std::string_view AName);
// The ordinal digit of "get_status" (0, 1, 2); nothing for any other number.
std::optional<TLockedStatus> LockedStatusFromOrdinal(int AOrdinal);
inline int LockedStatusOrdinal(TLockedStatus Value) { return static_cast<int>(Value); }

// The environment variable that tells a StationDesk started for a screen that
// should be locked which status to take before it asks the service anything
// (its value a LockedStatusName).
inline constexpr const char* kDeskStartLockVariable = "KESTRUM_DESK_START_LOCK";

}  // namespace kestrum
