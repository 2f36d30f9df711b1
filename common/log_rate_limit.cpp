/*
 * Limits each log key to one admitted line per period, counting the suppressed ones for the next
 * line.
 */
#include "common/log_rate_limit.h"

#include <fmt/format.h>

namespace kestrum {

TLogRateLimit::TLogRateLimit(std::chrono::milliseconds APeriod, TClock AClock)
    : FPeriod(APeriod), FClock(std::move(AClock)) {}

bool TLogRateLimit::Admit(const std::string& AKey, std::uint64_t& ASuppressed) {
  const auto now = FClock ? FClock() : std::chrono::steady_clock::now();
  std::lock_guard lock(FLock);
  // Stale entries are pruned only when the map is full and a new key arrives.
  if (FEntries.size() >= kMaxKeys && FEntries.count(AKey) == 0) {
    std::erase_if(FEntries, [&](const auto& AItem) { return now - AItem.second.Logged >= FPeriod; });
  }
  const auto [entry, fresh] = FEntries.try_emplace(AKey, TEntry{now, 0});
  if (!fresh && now - entry->second.Logged < FPeriod) {
    ++entry->second.Suppressed;
    return false;
  }
  // E.g. period 1 s, calls at 0, 0.2, 0.4 and 1.1 s: the last is admitted with ASuppressed 2.
  ASuppressed = fresh ? 0 : entry->second.Suppressed;
  entry->second = TEntry{now, 0};
  return true;
}

std::string TLogRateLimit::SuppressedNote(std::uint64_t ASuppressed) {
  return ASuppressed == 0 ? std::string() : fmt::format(" ({} more since the last line)", ASuppressed);
}

}  // namespace kestrum
