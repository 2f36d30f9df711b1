/*
 * Keeps a session's emergency messages in a deque, oldest first. RemoveWithId and CleanupExpired
 * skip the head, which stays until RemoveHead drops it. Each message's expiry is turned from local
 * into universal time once, when the message is built, and expiry texts are parsed without regard
 * to the locale.
 */
#include "uimodule/message_queue.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "common/logger.h"
#include "common/utils.h"

namespace kestrum {

TMessageInfo::TMessageInfo(std::string ATitle, std::string AMessage, std::string AMessageId, TDateTime AExpires)
    : FMessage(std::move(AMessage)),
      FTitle(std::move(ATitle)),
      FMessageId(std::move(AMessageId)),
      FExpires(AExpires),
      FExpiresUtc(AExpires > 0 ? LocalToUniversal(AExpires) : 0) {}

std::string TMessageInfo::ToString() const {
  return fmt::format("Title - '{}', message - '{}', id - '{}'", FTitle, FMessage, FMessageId);
}

void TMessageQueue::Add(TMessageInfo AMessage) { FItems.push_back(std::move(AMessage)); }

const TMessageInfo* TMessageQueue::Head() const { return FItems.empty() ? nullptr : &FItems.front(); }

void TMessageQueue::RemoveHead() {
  if (!FItems.empty()) FItems.pop_front();
}

bool TMessageQueue::RemoveWithId(std::string_view AMessageId) {
  // With fewer than two messages only the head could match, and it is kept.
  if (AMessageId.empty() || FItems.size() < 2) return false;
  const auto found = std::find_if(FItems.begin() + 1, FItems.end(),
                                  [AMessageId](const TMessageInfo& m) { return m.MessageId() == AMessageId; });
  if (found == FItems.end()) return false;
  FItems.erase(found);
  return true;
}

std::size_t TMessageQueue::CleanupExpired(TDateTime ANow) {
  if (FItems.size() < 2) return 0;
  const auto first = FItems.begin() + 1;
  const auto kept = std::remove_if(first, FItems.end(), [ANow](const TMessageInfo& m) { return m.ExpiredAt(ANow); });
  // remove_if moves the kept messages forward, so everything from kept on has expired. Example:
  // with five messages where the third and fifth have expired, three stay and 2 is returned.
  const auto removed = static_cast<std::size_t>(FItems.end() - kept);
  FItems.erase(kept, FItems.end());
  return removed;
}

TDateTime ReadMessageExpiry(std::string_view AText) {
  const std::string text = Trim(AText);
  double value = 0;
  // from_chars ignores the locale, so "." is the separator; the whole trimmed text must be
  // consumed, so "45000.5x" gives 0.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return 0;
  return value;
}

TDateTime LocalToUniversal(TDateTime ALocal) {
  constexpr double kUnixEpochDays = 25569.0;  // 1970-01-01 as a day count
  constexpr double kSecondsPerDay = 86400.0;
  const double seconds = std::round((ALocal - kUnixEpochDays) * kSecondsPerDay * 1000.0) / 1000.0;
  const double whole = std::floor(seconds);
  // Beyond what time_t and struct tm hold: take it as universal already.
  if (!(whole > -1e15 && whole < 1e15)) return ALocal;
  const std::time_t asUtc = static_cast<std::time_t>(whole);
  std::tm parts{};
  if (gmtime_r(&asUtc, &parts) == nullptr) return ALocal;
  parts.tm_isdst = -1;
  // gmtime_r splits the seconds as if they were universal, and mktime reads those fields back as
  // local time; tm_isdst = -1 lets mktime pick the daylight rule. Example: in a zone two hours
  // ahead, 25569.5 (noon) gives 43200 s, mktime returns 36000, and the result is 25569.41667.
  const std::time_t instant = std::mktime(&parts);
  if (instant == static_cast<std::time_t>(-1)) return ALocal;
  return kUnixEpochDays + (static_cast<double>(instant) + (seconds - whole)) / kSecondsPerDay;
}

std::string FormatMessageExpiry(TDateTime AValue) {
  // The log's own stamp, "[dd.mm.yyyy hh:nn:ss.zzz] ", without brackets and milliseconds.
  return TLogger::FormatTimeStamp(AValue).substr(1, 19);
}

}  // namespace kestrum
