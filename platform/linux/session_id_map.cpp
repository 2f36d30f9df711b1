/*
 * Turns logind session ids into numbers and back. A plain decimal id below kFirstMapped is its own
 * number. Any other id gets the next number from kFirstMapped on, recorded in two maps under one
 * lock so that each direction finds what the other stored.
 */
#include "platform/linux/session_id_map.h"

namespace kestrum::platform {

namespace {

// A plain decimal below the mapped range, without leading zeros, so that the
// number maps back to the same text.
std::optional<std::uint32_t> PlainNumber(std::string_view text) {
  // Leading zeros and values of kFirstMapped or more are left to the mapping: "02" would come back
  // as "2", and "1000000" would collide with the first mapped number.
  if (text.empty() || text.size() > 7 || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value >= TSessionIdMap::kFirstMapped) return std::nullopt;
  return value;
}

}  // namespace

std::uint32_t TSessionIdMap::ToNumber(std::string_view logindId) {
  if (const auto number = PlainNumber(logindId)) return *number;
  std::lock_guard lock(FLock);
  if (const auto found = FNumbers.find(logindId); found != FNumbers.end()) return found->second;
  const std::uint32_t number = FNext++;
  FNumbers.emplace(std::string(logindId), number);
  FIds.emplace(number, std::string(logindId));
  return number;
}

std::optional<std::string> TSessionIdMap::ToLogindId(std::uint32_t id) const {
  if (id < kFirstMapped) return std::to_string(id);
  std::lock_guard lock(FLock);
  if (const auto found = FIds.find(id); found != FIds.end()) return found->second;
  return std::nullopt;
}

}  // namespace kestrum::platform
