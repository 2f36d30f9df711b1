#pragma once
// Plain messages waiting for the messenger program of a session to fetch them:
// each is handed out once, by the id the messenger was started with.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum {

struct TMessage {
  std::int64_t FId = 0;
  std::string FMessage;
  std::string FTitle;
};

class TMessageCache {
 public:
  // Ids continue from a random start in 0..999999.
  TMessageCache();
  explicit TMessageCache(std::int64_t AFirstValue);
  TMessageCache(const TMessageCache&) = delete;
  TMessageCache& operator=(const TMessageCache&) = delete;

  // The new message's id: one above the id handed out last.
  std::int64_t AddMessage(std::string_view ATitle, std::string_view AMessage);
  // The message whose decimal id is AId, which leaves the cache; nothing when
  // there is none.
  std::optional<TMessage> TakeMessage(std::string_view AId);
  // The same as the document <response><title/><message/></response>; empty
  // when there is none.
  std::string GetMessageById(std::string_view AId);
  std::size_t Count() const;

 private:
  mutable std::mutex FLock;
  std::int64_t FCurrentValue;
  std::vector<TMessage> FMessages;
};

}  // namespace kestrum
