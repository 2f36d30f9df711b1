#include "service/control/message_cache.h"

#include <algorithm>

#include "common/crypto.h"
#include "common/notice_link.h"

namespace kestrum {

TMessageCache::TMessageCache() : TMessageCache(TCrypto::RandomNumber(999999)) {}

TMessageCache::TMessageCache(std::int64_t AFirstValue) : FCurrentValue(AFirstValue) {}

std::int64_t TMessageCache::AddMessage(std::string_view ATitle, std::string_view AMessage) {
  std::lock_guard lock(FLock);
  ++FCurrentValue;
  FMessages.push_back(TMessage{FCurrentValue, std::string(AMessage), std::string(ATitle)});
  return FCurrentValue;
}

std::optional<TMessage> TMessageCache::TakeMessage(std::string_view AId) {
  std::lock_guard lock(FLock);
  const auto it = std::find_if(FMessages.begin(), FMessages.end(),
                               [&](const TMessage& m) { return std::to_string(m.FId) == AId; });
  if (it == FMessages.end()) return std::nullopt;
  TMessage found = std::move(*it);
  FMessages.erase(it);
  return found;
}

std::string TMessageCache::GetMessageById(std::string_view AId) {
  const std::optional<TMessage> taken = TakeMessage(AId);
  if (!taken) return {};
  return noticelink::NoticeDocument({taken->FTitle, taken->FMessage});
}

std::size_t TMessageCache::Count() const {
  std::lock_guard lock(FLock);
  return FMessages.size();
}

}  // namespace kestrum
