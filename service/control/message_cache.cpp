/*
 * Keeps each added message in a vector under one mutex, together with the password derived from
 * its ticket's secret and the time it was added. Every public call first drops the entries at
 * least kLifetime old, so an expired message is never handed out or counted. AddMessage numbers
 * messages from a counter, TakeMessage hands one out once against its password, and GetMessageById
 * wraps the taken message as the notice document.
 */
#include "service/control/message_cache.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/logger.h"
#include "common/notice_link.h"

namespace kestrum {

namespace {

bool SamePassword(std::string_view AGiven, std::string_view AExpected) {
  return TCrypto::SameSecret(AGiven, AExpected);
}

}  // namespace

TMessageCache::TMessageCache() : TMessageCache(TCrypto::RandomNumber(999999)) {}

TMessageCache::TMessageCache(std::int64_t AFirstValue, TClock AClock)
    : FClock(AClock ? std::move(AClock) : TClock([] { return std::chrono::steady_clock::now(); })),
      FCurrentValue(AFirstValue) {}

void TMessageCache::DropExpired() {
  const auto now = FClock();
  std::erase_if(FMessages, [&](const TEntry& entry) {
    // An entry exactly kLifetime old is already dropped: at an age of 10 minutes, 10 < 10 is
    // false.
    if (now - entry.Added < kLifetime) return false;
    TLogger::Info(fmt::format("Message {} was not fetched in time and is dropped", entry.Message.FId));
    return true;
  });
}

TMessageTicket TMessageCache::AddMessage(std::string_view ATitle, std::string_view AMessage) {
  // The secret is made before the lock is taken, so making it never holds up other callers.
  TMessageTicket ticket{0, noticelink::NewSecret()};
  std::lock_guard lock(FLock);
  DropExpired();
  // Pre-increment: with a first value of 41, the first ticket carries id 42.
  ++FCurrentValue;
  ticket.Id = FCurrentValue;
  FMessages.push_back(TEntry{TMessage{FCurrentValue, std::string(AMessage), std::string(ATitle)},
                             noticelink::SecretPassword(ticket.Secret), FClock()});
  return ticket;
}

std::optional<TMessage> TMessageCache::TakeMessage(std::string_view AId, std::string_view APassword) {
  std::lock_guard lock(FLock);
  DropExpired();
  const auto it = std::find_if(FMessages.begin(), FMessages.end(),
                               [&](const TEntry& entry) { return std::to_string(entry.Message.FId) == AId; });
  if (it == FMessages.end()) return std::nullopt;
  // A wrong password returns before the erase, so the message stays for a correct fetch until it
  // expires.
  if (!SamePassword(APassword, it->Password)) {
    TLogger::Info(fmt::format("Message {} refused: the fetch is not the messenger's it was meant for", it->Message.FId));
    return std::nullopt;
  }
  TMessage found = std::move(it->Message);
  FMessages.erase(it);
  return found;
}

std::string TMessageCache::GetMessageById(std::string_view AId, std::string_view APassword) {
  const std::optional<TMessage> taken = TakeMessage(AId, APassword);
  if (!taken) return {};
  return noticelink::NoticeDocument({taken->FTitle, taken->FMessage});
}

std::size_t TMessageCache::Count() {
  std::lock_guard lock(FLock);
  DropExpired();
  return FMessages.size();
}

}  // namespace kestrum
