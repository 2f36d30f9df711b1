/*
 * Maps each lock status to its lab-server text and UI-module name through one table, searched
 * linearly both ways. Unknown values give an empty text or name; unknown inputs give nothing,
 * except a lab-server text, which is logged and falls back to lsUnlocked.
 */
#include "common/locked_status.h"

#include "common/logger.h"

namespace kestrum {

namespace {

struct TStatusTexts {
  TLockedStatus FValue;
  const char* FText;  // the lab server's
  const char* FName;  // the UI module's
};

// One row per enumerator; a status without a row here gets empty texts.
constexpr TStatusTexts kStatusTexts[] = {
    {lsUnlocked, "unlocked", "lsUnlocked"},
    {lsHalflocked, "halflocked", "lsHalflocked"},
    {lsLocked, "locked", "lsLocked"},
};

const TStatusTexts* FindStatus(TLockedStatus Value) {
  for (const TStatusTexts& entry : kStatusTexts) {
    if (entry.FValue == Value) return &entry;
  }
  return nullptr;
}

}  // namespace

std::string LockedStatusToText(TLockedStatus Value) {
  const TStatusTexts* entry = FindStatus(Value);
  return entry ? entry->FText : "";
}

TLockedStatus LockedStatusFromText(std::string_view AText) {
  for (const TStatusTexts& entry : kStatusTexts) {
    if (AText == entry.FText) return entry.FValue;
  }
  TLogger::Severe("Unknown lock_status has been received");
  return lsUnlocked;
}

std::string LockedStatusName(TLockedStatus Value) {
  const TStatusTexts* entry = FindStatus(Value);
  return entry ? entry->FName : "";
}

std::optional<TLockedStatus> LockedStatusFromName(std::string_view AName) {
  for (const TStatusTexts& entry : kStatusTexts) {
    if (AName == entry.FName) return entry.FValue;
  }
  return std::nullopt;
}

// Accepts only ordinals present in the table, so 3 yields nothing rather than an out-of-range
// enumerator.
std::optional<TLockedStatus> LockedStatusFromOrdinal(int AOrdinal) {
  for (const TStatusTexts& entry : kStatusTexts) {
    if (AOrdinal == static_cast<int>(entry.FValue)) return entry.FValue;
  }
  return std::nullopt;
}

}  // namespace kestrum
