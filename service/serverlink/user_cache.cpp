/*
 * Keeps the users seen by the station in a list, where a user's id is its index. Add returns the
 * id of the record with the same key, or appends a new one whose full name is looked up outside
 * FLock. Records are never removed one by one, so an id stays valid until Clear. SaveUsers writes
 * the list as a "users" element whose ids match those indexes. FLock guards FList in every method
 * that touches it.
 */
#include "service/serverlink/user_cache.h"

#include <string>

#include "common/utils.h"
#include "platform/platform.h"

namespace kestrum {

// Domain "LAB" and Name "ann" give "LAB\ann". An empty domain gives "\ann".
std::string TUserRecord::GetSamCompatibleUserName() const { return Domain + "\\" + Name; }

// If no lookup function is given, GetFullUserName is used.
TUserCache::TUserCache(bool AMultiSession, TFullNameFunction AFullName)
    : FMultiSession(AMultiSession), FFullName(AFullName ? std::move(AFullName) : TFullNameFunction(GetFullUserName)) {}

// The name a record is looked up by: "domain\user" lower-cased ("user" without a
// domain), and on a multi-session station "\host" after it.
std::string TUserCache::KeyOf(const TUserRecord& ARecord) const {
  std::string key = LowerCase(ARecord.GetSamCompatibleUserName());
  // "\ann" becomes "ann". On a multi-session station, "lab\ann" on host "PC1" becomes
  // "lab\ann\pc1".
  if (!key.empty() && key.front() == '\\') key.erase(0, 1);
  if (FMultiSession) key += "\\" + LowerCase(ARecord.Hostname);
  return key;
}

// The caller holds FLock. The search is a linear scan that rebuilds each record's key and returns
// -1 when nothing matches.
int TUserCache::FindLocked(std::string_view ALowerName) const {
  for (std::size_t i = 0; i < FList.size(); ++i) {
    if (KeyOf(FList[i]) == ALowerName) return static_cast<int>(i);
  }
  return -1;
}

int TUserCache::GetUserIdByName(std::string_view AName) const {
  // AName must be a whole key. "LAB\Ann" finds "lab\ann", but on a multi-session station the
  // "\host" part is needed as well.
  const std::string name = LowerCase(AName);
  std::lock_guard lock(FLock);
  return FindLocked(name);
}

int TUserCache::Add(std::string_view AUserName, std::string_view ADomainName, std::string_view AHostname,
                    bool AIsAdmin) {
  TUserRecord record;
  record.Name = AUserName;
  record.Domain = ADomainName;
  record.Hostname = AHostname;
  record.IsAdmin = AIsAdmin;
  // Looked up exactly as records are keyed, so a user without a domain is found
  // again instead of being appended at every logon.
  const std::string key = KeyOf(record);
  {
    std::lock_guard lock(FLock);
    if (const int id = FindLocked(key); id >= 0) return id;
  }
  // The account lookup may be slow (a directory service): not under the list's lock.
  record.FullName = FFullName(AUserName);
  std::lock_guard lock(FLock);
  // Checked again because another thread may have added the same key during the lookup. Its id is
  // then returned and this record is discarded.
  if (const int id = FindLocked(key); id >= 0) return id;
  FList.push_back(std::move(record));
  return static_cast<int>(FList.size() - 1);
}

std::optional<TUserRecord> TUserCache::GetUserById(int AId) const {
  std::lock_guard lock(FLock);
  // A negative or out-of-range id gives nullopt. Otherwise the caller gets a copy of the record.
  if (AId < 0 || static_cast<std::size_t>(AId) >= FList.size()) return std::nullopt;
  return FList[static_cast<std::size_t>(AId)];
}

std::size_t TUserCache::Count() const {
  std::lock_guard lock(FLock);
  return FList.size();
}

void TUserCache::SaveUsers(pugi::xml_node AParent) const {
  std::lock_guard lock(FLock);
  // An empty list writes no "users" element at all.
  if (FList.empty()) return;
  pugi::xml_node users = AParent.append_child("users");
  for (std::size_t i = 0; i < FList.size(); ++i) {
    const TUserRecord& record = FList[i];
    pugi::xml_node user = users.append_child("user");
    user.append_attribute("id").set_value(static_cast<long long>(i));
    user.append_child("user_name").text().set(record.Name.c_str());
    user.append_child("full_name").text().set(record.FullName.c_str());
    user.append_child("domain_name").text().set(record.Domain.c_str());
    user.append_child("isadmin").text().set(record.IsAdmin ? "true" : "false");
    // The hostname is written only on a multi-session station, where it is part of the key.
    if (FMultiSession) user.append_child("hostname").text().set(record.Hostname.c_str());
  }
}

void TUserCache::Clear() {
  std::lock_guard lock(FLock);
  FList.clear();
}

std::string TUserCache::FullNameOf(std::string_view AUser) const { return FFullName(AUser); }

void TUserCache::SeparateDomainAndUser(std::string_view AName, std::string& AUser, std::string& ADomain) {
  // Splits at the first '/' or '\'. "lab/ann" gives domain "lab" and user "ann", "a\b\c" gives
  // domain "a" and user "b\c", and "ann" gives an empty domain.
  const auto separator = AName.find_first_of("/\\");
  if (separator == std::string_view::npos) {
    AUser = AName;
    ADomain.clear();
    return;
  }
  ADomain = AName.substr(0, separator);
  AUser = AName.substr(separator + 1);
}

// An exception from the account lookup gives an empty full name, so Add does not fail because of
// it.
std::string TUserCache::GetFullUserName(std::string_view AUser) {
  try {
    return platform::Current().Accounts().FullName(AUser);
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace kestrum
