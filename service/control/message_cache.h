#pragma once
// Plain messages waiting for the messenger program of a session to fetch them:
// each is handed out once, by the id the messenger was started with and only
// against the secret of that launch. A message nobody fetched within
// kLifetime is dropped.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace kestrum {

struct TMessage {
  std::int64_t FId = 0;
  std::string FMessage;
  std::string FTitle;
};

// A message added: its id (the messenger's command line) and the secret its
// fetch must present (handed to the messenger out of sight).
struct TMessageTicket {
  std::int64_t Id = 0;
  TBytes Secret;
};

class TMessageCache {
 public:
  using TClock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::minutes kLifetime{10};

  // Ids continue from a random start in 0..999999.
  TMessageCache();
  // AClock empty: the steady clock.
  explicit TMessageCache(std::int64_t AFirstValue, TClock AClock = {});
  TMessageCache(const TMessageCache&) = delete;
  TMessageCache& operator=(const TMessageCache&) = delete;

  // The new message's id, one above the id handed out last, and a new secret.
  TMessageTicket AddMessage(std::string_view ATitle, std::string_view AMessage);
  // The message whose decimal id is AId, when APassword is its secret's
  // password (noticelink::SecretPassword); it leaves the cache. Nothing for an
  // unknown, expired or fetched id and for a wrong password, which leaves the
  // message where it is.
  std::optional<TMessage> TakeMessage(std::string_view AId, std::string_view APassword);
  // The same as the document <response><title/><message/></response>; empty
  // when there is none.
  std::string GetMessageById(std::string_view AId, std::string_view APassword);
  // The messages waiting, the expired ones left out.
  std::size_t Count();

 private:
  struct TEntry {
    TMessage Message;
    std::string Password;
    std::chrono::steady_clock::time_point Added;
  };
  // Drops the entries older than kLifetime; under the lock.
  void DropExpired();

  const TClock FClock;
  std::mutex FLock;
  std::int64_t FCurrentValue;
  std::vector<TEntry> FMessages;
};

}  // namespace kestrum
