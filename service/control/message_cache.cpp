#include "service/control/message_cache.h"

#include <algorithm>
#include <sstream>

#include <pugixml.hpp>

#include "common/crypto.h"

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
  const TMessage& found = *taken;
  pugi::xml_document document;
  pugi::xml_node root = document.append_child("response");
  root.append_child("title").text().set(found.FTitle.c_str());
  root.append_child("message").text().set(found.FMessage.c_str());
  std::ostringstream text;
  document.save(text, "", pugi::format_raw | pugi::format_no_declaration);
  return text.str();
}

std::size_t TMessageCache::Count() const {
  std::lock_guard lock(FLock);
  return FMessages.size();
}

}  // namespace kestrum
