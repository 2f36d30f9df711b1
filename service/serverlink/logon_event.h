#pragma once
// The event journal: logons and logoffs, starts and stops of controlled
// applications and update outcomes, kept in memory until the lab server
// acknowledges them. It also knows the console's current user.
#include <pugixml.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/date_time.h"
#include "service/serverlink/param_list.h"
#include "service/serverlink/user_cache.h"

namespace kestrum {

// Packet versions are compared as texts, character by character, so "2.10"
// counts below "2.2": the server and the station have always agreed on that.
bool PacketVersionAtLeast(std::string_view AVersion, std::string_view AMinimum);

// The journal cannot give another id (ids never wrap: the server would take a
// wrapped id for an old one and the acknowledgement would drop new events).
class EJournalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TGuardEvent {
 public:
  virtual ~TGuardEvent() = default;
  // Appends one "event" element to AParent, in the form the packet version asks for.
  virtual void SaveToXML(pugi::xml_node AParent, std::string_view APacketVersion) const = 0;
  // Runs once when the server has acknowledged the event.
  virtual void FinalyzeEvent() {}

  std::string FEventType;
  std::string FTime;  // local time of creation, yyyy-mm-ddThh:nn:ss
  std::int32_t FId = 0;
  std::int32_t FUserId = -1;

 protected:
  // The "event" element with "id" and "client_time".
  pugi::xml_node AppendEventNode(pugi::xml_node AParent) const;
};

class TLogonEvent : public TGuardEvent {
 public:
  void SaveToXML(pugi::xml_node AParent, std::string_view APacketVersion) const override;

  std::string FDomain;
  std::string FFullName;
  bool FIsAdmin = false;
  std::string FUserName;
  std::string FHostname;
  std::unique_ptr<TParameterList> FParamList;  // may be absent
};

class TAppEvent : public TGuardEvent {
 public:
  void SaveToXML(pugi::xml_node AParent, std::string_view APacketVersion) const override;

  std::int32_t FProcessId = 0;  // the application id of the template that matched
  std::string FDomain;
  std::string FUserName;
  std::string FIsAdmin;  // empty, "True", "False" or "true"; written as it is
};

class TUpdateEvent : public TGuardEvent {
 public:
  // AUpdateFolder: where the update's files lie (without a trailing "/").
  explicit TUpdateEvent(std::string AUpdateFolder) : FUpdateFolder(std::move(AUpdateFolder)) {}
  void SaveToXML(pugi::xml_node AParent, std::string_view APacketVersion) const override;
  // Deletes the installer and its ".ok" and ".start" markers, then the folder when empty.
  void FinalyzeEvent() override;

  std::string FUpdateError;
  std::string FUpdateFile;
  std::string FUpdateId;
  bool FUpdateState = false;

 private:
  std::string FUpdateFolder;
};

// What the journal knows about the console's user.
struct TJournalUser {
  std::string Name;      // domain\user; empty when nobody is logged on
  std::string Hostname;
  bool IsAdmin = false;
};

class TGuardEventsInfo {
 public:
  // The journal keeps at most this many unacknowledged events: a server that never
  // acknowledges must not grow the service without bound. The oldest go first.
  static constexpr std::size_t kMaxEvents = 10000;

  struct TOptions {
    bool MultiSession = false;      // the station supports several interactive sessions
    std::string ComputerName;       // the domain of "SYSTEM" application events
    std::string UpdateFolder;       // where acknowledged update events remove their files
    std::function<TDateTime()> Clock;  // local "now"; Now() when empty
    std::size_t MaxEvents = kMaxEvents;
    // The id given before this journal's first event: 0 in the service (the first
    // event gets 1); tests start near the end of the ids.
    std::int32_t LastGivenId = 0;
  };

  // The cache must outlive the journal and agree with it on MultiSession
  // (std::invalid_argument otherwise).
  TGuardEventsInfo(TUserCache& AUserCache, TOptions AOptions);
  TGuardEventsInfo(const TGuardEventsInfo&) = delete;
  TGuardEventsInfo& operator=(const TGuardEventsInfo&) = delete;

  // A logon when ANewUserName is not empty, else a logoff of AnOldUserName.
  // Names are "domain\user". An empty FullName means "look it up".
  void UserChanged(std::string_view AnOldUserName, std::string_view ANewUserName, std::string_view FullName,
                   bool IsAdmin);
  void UserChangedWithHostname(std::string_view AnOldUserName, std::string_view ANewUserName,
                               std::string_view Hostname, bool IsAdmin);
  // The full form; the event takes ownership of AParamList (may be null).
  void UserChanged(std::string_view AnOldUserName, std::string_view ANewUserName, std::string_view Hostname,
                   std::string_view FullName, std::unique_ptr<TParameterList> AParamList, bool IsAdmin);

  // AnEventType is "app_start" or "app_stop"; AHostname is, on a multi-session
  // station, the session's user name and host name joined by "\" (else unused).
  void AddAppEvent(std::string_view AnEventType, std::int32_t AProcessId, std::string_view AHostname);
  void AddUpdateEvent(std::string_view AUpdateId, std::string_view AFileName, std::string_view AUpdateError,
                      bool AUpdateState);

  // The server has every event up to ANumber: drop and finalise them.
  void Receipting(std::int32_t ANumber);

  // Appends "events" with every unacknowledged event; nothing when there are none.
  void SaveEvents(pugi::xml_node AParent, std::string_view APacketVersion) const;

  // The console's current user ("domain\user"), empty when nobody is logged on.
  std::string GetUserName() const;
  std::string GetHostname() const;
  bool IsAdmin() const;
  // All three at once, consistent with each other.
  TJournalUser CurrentUser() const;

  // After a link reset in Novell mode: tell the server the Novell user again,
  // unless the last logon event in the journal is still a pending "logon".
  void SpecialProcedureForNovell(std::string_view NovellUser);

  TUserCache& UserCache() const { return FUserCache; }
  std::size_t Count() const;
  bool Empty() const { return Count() == 0; }
  // The ids of the unacknowledged events, in journal order.
  std::vector<std::int32_t> EventIds() const;

 private:
  std::int32_t NextId();
  std::string NowText() const;
  void Append(std::unique_ptr<TGuardEvent> AEvent);

  TUserCache& FUserCache;
  const TOptions FOptions;

  // Fields below are guarded by _cs. The user cache is extended only under it.
  bool FIsAdmin = false;
  mutable std::mutex _cs;
  std::string _currentUser;
  std::string _currentHostname;
  std::int32_t _lastId = 0;
  std::deque<std::unique_ptr<TGuardEvent>> _list;
  std::int32_t _nextId = 0;
};

}  // namespace kestrum
