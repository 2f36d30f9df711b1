#pragma once
// Every user seen since the service started; a user's id is the index of the
// record, so records are only ever appended and ids stay valid.
#include <pugixml.hpp>

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum {

struct TUserRecord {
  std::string Domain;
  std::string FullName;
  bool IsAdmin = false;
  std::string Name;
  std::string Hostname;

  // Domain + "\" + Name.
  std::string GetSamCompatibleUserName() const;
};

class TUserCache {
 public:
  // The account's full name for a user name; empty when it cannot be told.
  using TFullNameFunction = std::function<std::string(std::string_view AUser)>;

  // AMultiSession: the station supports several interactive sessions, so a user
  // is known by name and client host name. AFullName defaults to GetFullUserName.
  explicit TUserCache(bool AMultiSession, TFullNameFunction AFullName = {});
  TUserCache(const TUserCache&) = delete;
  TUserCache& operator=(const TUserCache&) = delete;

  bool MultiSession() const { return FMultiSession; }

  // The id of the user (domain, user and, on a multi-session station, host name),
  // appending a record when the user is new. Each call is atomic.
  int Add(std::string_view AUserName, std::string_view ADomainName, std::string_view AHostname, bool AIsAdmin);
  // AName is "domain\user" (or "user" for an account without a domain), followed
  // on a multi-session station by "\" and the host name; compared without case.
  // -1 when no record has that name.
  int GetUserIdByName(std::string_view AName) const;
  // A copy of the record; nullopt when the id is outside the list.
  std::optional<TUserRecord> GetUserById(int AId) const;
  std::size_t Count() const;
  // Appends "users" with one "user" element per record, in id order; nothing when
  // the cache is empty.
  void SaveUsers(pugi::xml_node AParent) const;
  // Nothing in the service empties the cache (ids would change meaning); for tests.
  void Clear();

  // The full name through this cache's lookup (the one given at construction).
  std::string FullNameOf(std::string_view AUser) const;

  // Splits at the first "/" or "\": the domain before it, the user after it; a
  // name without either is all user and no domain.
  static void SeparateDomainAndUser(std::string_view AName, std::string& AUser, std::string& ADomain);
  // The account's full name from the platform (the GECOS name); empty when unknown.
  static std::string GetFullUserName(std::string_view AUser);

 private:
  std::string KeyOf(const TUserRecord& ARecord) const;
  int FindLocked(std::string_view ALowerName) const;

  const bool FMultiSession;
  const TFullNameFunction FFullName;
  // Readers (the packet builder, the sessions list) come from other threads than
  // the writers; the list's own lock keeps a reader off a list being grown.
  mutable std::mutex FLock;
  std::vector<TUserRecord> FList;
};

}  // namespace kestrum
