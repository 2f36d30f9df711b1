#pragma once
// The emergency messages of a session: queued oldest first, the head is the one
// on screen. Not thread-safe: it belongs to the GUI thread like everything the
// commands change.
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

#include "common/date_time.h"

namespace kestrum {

class TMessageInfo {
 public:
  // AExpires: the local moment after which the message is dropped; 0 or less: never.
  // It is turned into a universal instant once, on arrival.
  TMessageInfo(std::string ATitle, std::string AMessage, std::string AMessageId, TDateTime AExpires);

  const std::string& Message() const { return FMessage; }
  const std::string& Title() const { return FTitle; }
  const std::string& MessageId() const { return FMessageId; }
  TDateTime Expires() const { return FExpires; }
  // ANowUtc: the current universal time.
  bool ExpiredAt(TDateTime ANowUtc) const { return FExpires > 0 && FExpiresUtc < ANowUtc; }

  // "Title - '%s', message - '%s', id - '%s'".
  std::string ToString() const;

 private:
  std::string FMessage;
  std::string FTitle;
  std::string FMessageId;
  TDateTime FExpires;
  TDateTime FExpiresUtc;
};

class TMessageQueue {
 public:
  void Add(TMessageInfo AMessage);
  // The head, or nullptr when the queue is empty.
  const TMessageInfo* Head() const;
  // Removes the head; nothing when the queue is empty.
  void RemoveHead();
  // Removes the first message after the head whose id equals AMessageId (case
  // matters); the head is never removed here, nor anything for an empty id.
  bool RemoveWithId(std::string_view AMessageId);
  // With at least two messages: removes every message after the head that has
  // expired at ANowUtc (universal time). Answers how many went.
  std::size_t CleanupExpired(TDateTime ANowUtc);

  std::size_t Count() const { return FItems.size(); }
  bool Empty() const { return FItems.empty(); }

 private:
  std::deque<TMessageInfo> FItems;
};

// The "expires" text of a message: a day count with "." as the decimal separator;
// 0 (never) for a text that is not such a number.
TDateTime ReadMessageExpiry(std::string_view AText);
// The universal instant of a local moment, with the time zone's rules of that
// moment (the earlier one where a clock change repeats an hour).
TDateTime LocalToUniversal(TDateTime ALocal);
// "dd.mm.yyyy hh:nn:ss" of a local moment.
std::string FormatMessageExpiry(TDateTime AValue);

}  // namespace kestrum
