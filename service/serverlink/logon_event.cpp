/*
 * Records logon, logoff, application and update events in an in-memory journal and writes them
 * into the server's packet. TGuardEventsInfo stamps each event with the next id and the UTC time,
 * then appends it under _cs, dropping the oldest events when the journal is full. SaveEvents
 * writes every held event in order. Receipting removes each event up to the server's acknowledged
 * id and finalises it, which deletes an update's files. The user cache supplies user ids. The
 * packet version decides whether names travel inside each event.
 */
#include "service/serverlink/logon_event.h"

#include <fmt/format.h>

#include <filesystem>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "common/logger.h"
#include "common/plain_name.h"
#include "common/utils.h"

namespace kestrum {

namespace {

// The packet's Booleans are lower case.
const char* BoolText(bool AValue) { return AValue ? "true" : "false"; }

// At this packet version and above, logon events carry only state and user_id, and application
// events gain a user_id attribute.
constexpr std::string_view kUsersInPacketVersion = "2.5";

void RemoveIfExists(const std::filesystem::path& APath) {
  std::error_code error;
  if (!std::filesystem::remove(APath, error) && error) {
    TLogger::Info(fmt::format("Can not delete {}: {}", APath.string(), error.message()));
  }
}

}  // namespace

// Plain text comparison, character by character: "3.0" passes "2.5", but "2.10" does not, since
// '1' sorts before '5'; an empty version is below any minimum.
bool PacketVersionAtLeast(std::string_view AVersion, std::string_view AMinimum) {
  return AVersion.compare(AMinimum) >= 0;
}

// ---- Events ----------------------------------------------------------------------

pugi::xml_node TGuardEvent::AppendEventNode(pugi::xml_node AParent) const {
  // Every event gets this element with id and client_time; each subclass adds its own content
  // under it.
  pugi::xml_node event = AParent.append_child("event");
  event.append_attribute("id").set_value(FId);
  event.append_attribute("client_time").set_value(FTime.c_str());
  return event;
}

void TLogonEvent::SaveToXML(pugi::xml_node AParent, std::string_view APacketVersion) const {
  pugi::xml_node event = AppendEventNode(AParent);
  // The parameter list is optional; a null one adds no attributes.
  if (FParamList) {
    for (const TParameter& param : *FParamList) {
      // A name that is no XML name, or one the event already has, would make the
      // whole packet unreadable: such a parameter stays out of the packet.
      if (!IsXmlName(param.FName) || event.attribute(param.FName.c_str())) {
        TLogger::Fine(fmt::format("Parameter \"{}\" of event {} is not sent", param.FName, FId));
        continue;
      }
      event.append_attribute(param.FName.c_str()).set_value(param.FValue.c_str());
    }
  }
  pugi::xml_node state = event.append_child("login_state");
  state.append_attribute("state").set_value(FEventType.c_str());
  state.append_attribute("user_id").set_value(FUserId);
  // Below "2.5" the names, full name, domain and admin flag go as child elements; from "2.5" on
  // they are left out.
  if (!PacketVersionAtLeast(APacketVersion, kUsersInPacketVersion)) {
    state.append_child("user_name").text().set(FUserName.c_str());
    state.append_child("full_name").text().set(FFullName.c_str());
    state.append_child("domain_name").text().set(FDomain.c_str());
    state.append_child("isadmin").text().set(BoolText(FIsAdmin));
  }
}

void TAppEvent::SaveToXML(pugi::xml_node AParent, std::string_view APacketVersion) const {
  pugi::xml_node event = AppendEventNode(AParent);
  // The element name is the event type, which AddAppEvent limits to "app_start" or "app_stop".
  pugi::xml_node app = event.append_child(FEventType.c_str());
  app.append_attribute("id").set_value(FProcessId);
  const bool usersApart = PacketVersionAtLeast(APacketVersion, kUsersInPacketVersion);
  if (usersApart) app.append_attribute("user_id").set_value(FUserId);
  // Older servers learn the user here; an admin flag always comes with the names.
  // Each attribute is written once: a repeated attribute is not XML.
  if ((!usersApart && !FUserName.empty()) || !FIsAdmin.empty()) {
    // In an old packet, a non-empty user name writes both names. In a new packet the names come
    // only with an admin flag, so an "app_stop", which never sets one, carries only user_id.
    app.append_attribute("user_name").set_value(FUserName.c_str());
    app.append_attribute("domain_name").set_value(FDomain.c_str());
  }
  // The flag is written as stored: "True" or "False", or "true" for the SYSTEM case.
  if (!FIsAdmin.empty()) app.append_attribute("isadmin").set_value(FIsAdmin.c_str());
}

void TUpdateEvent::SaveToXML(pugi::xml_node AParent, std::string_view) const {
  pugi::xml_node event = AppendEventNode(AParent);
  pugi::xml_node update = event.append_child("update");
  update.append_attribute("id").set_value(FUpdateId.c_str());
  update.append_attribute("state").set_value(BoolText(FUpdateState));
  // The error attribute is written only when the update reported one.
  if (!FUpdateError.empty()) update.append_attribute("error").set_value(FUpdateError.c_str());
}

void TUpdateEvent::FinalyzeEvent() {
  TLogger::Fine("Finalize update event");
  // Without an update folder there is nothing to delete.
  if (FUpdateFolder.empty()) return;
  const std::filesystem::path folder(FUpdateFolder);
  // For "u1.zip" this deletes "u1.zip", "u1.ok" and "u1.start". The first replace_extension works
  // on a copy, and the second may change file because it is its last use.
  if (IsPlainBaseName(FUpdateFile)) {
    std::filesystem::path file = folder / FUpdateFile;
    RemoveIfExists(file);
    RemoveIfExists(std::filesystem::path(file).replace_extension(".ok"));
    RemoveIfExists(file.replace_extension(".start"));
  } else if (!FUpdateFile.empty()) {
    // The name came from the server: never let it reach outside the folder.
    TLogger::Warning(fmt::format("Update file name \"{}\" is not a plain file name; nothing deleted", FUpdateFile));
  }
  std::error_code error;
  // The folder goes only when it is empty; failures are kept in error and not reported.
  if (std::filesystem::is_directory(folder, error) && std::filesystem::is_empty(folder, error)) {
    std::filesystem::remove(folder, error);
  }
}

// ---- The journal -------------------------------------------------------------------

TGuardEventsInfo::TGuardEventsInfo(TUserCache& AUserCache, TOptions AOptions)
    : FUserCache(AUserCache), FOptions(std::move(AOptions)), _nextId(FOptions.LastGivenId) {
  // A negative start is rejected; ids then run from LastGivenId + 1, so 0 gives a first id of 1.
  if (_nextId < 0) throw std::invalid_argument("The journal's ids start at 0 or above");
  if (FUserCache.MultiSession() != FOptions.MultiSession) {
    throw std::invalid_argument("The journal and its user cache disagree on several sessions");
  }
}

std::int32_t TGuardEventsInfo::NextId() {
  // Checked before the increment, so the id never overflows; at the maximum, every further event
  // fails instead.
  if (_nextId == std::numeric_limits<std::int32_t>::max()) {
    throw EJournalError("The event journal has given its last id; no more events can be recorded");
  }
  return ++_nextId;
}

std::string TGuardEventsInfo::NowText() const {
  // An optional clock in the options replaces Now.
  return TUtils::formatUTCTime(FOptions.Clock ? FOptions.Clock() : Now());
}

void TGuardEventsInfo::Append(std::unique_ptr<TGuardEvent> AEvent) {
  // A MaxEvents not above zero still holds one event.
  const std::size_t cap = FOptions.MaxEvents > 0 ? FOptions.MaxEvents : 1;
  while (_list.size() >= cap) {
    // Not finalised: an update's files stay, and the update manager reports its
    // outcome again at the next start.
    TLogger::Warning(fmt::format("Event journal is full ({} events): event {} has been dropped unsent", cap,
                                 _list.front()->FId));
    _list.pop_front();
  }
  _list.push_back(std::move(AEvent));
}

void TGuardEventsInfo::UserChanged(std::string_view AnOldUserName, std::string_view ANewUserName,
                                   std::string_view FullName, bool IsAdmin) {
  // Logon or logoff with a full name, but with no hostname and no parameters.
  UserChanged(AnOldUserName, ANewUserName, {}, FullName, nullptr, IsAdmin);
}

void TGuardEventsInfo::UserChangedWithHostname(std::string_view AnOldUserName, std::string_view ANewUserName,
                                               std::string_view Hostname, bool IsAdmin) {
  // Logon or logoff with a hostname; the full name then comes from the user cache.
  UserChanged(AnOldUserName, ANewUserName, Hostname, {}, nullptr, IsAdmin);
}

void TGuardEventsInfo::UserChanged(std::string_view AnOldUserName, std::string_view ANewUserName,
                                   std::string_view Hostname, std::string_view FullName,
                                   std::unique_ptr<TParameterList> AParamList, bool IsAdmin) {
  std::lock_guard lock(_cs);
  auto event = std::make_unique<TLogonEvent>();
  event->FParamList = std::move(AParamList);
  event->FTime = NowText();
  std::string_view name;
  // An empty new name means a logoff, named after the old user; only a logon copies IsAdmin into
  // the event, though the cache is given IsAdmin either way.
  if (!ANewUserName.empty()) {
    event->FEventType = "logon";
    event->FIsAdmin = IsAdmin;
    name = ANewUserName;
  } else {
    event->FEventType = "logoff";
    name = AnOldUserName;
  }
  TUserCache::SeparateDomainAndUser(name, event->FUserName, event->FDomain);
  // A full name that is not given is looked up in the user cache by the user part of the name.
  event->FFullName = !FullName.empty() ? std::string(FullName) : FUserCache.FullNameOf(event->FUserName);
  event->FHostname = Hostname;
  // The id is taken before the user cache is touched, so an exhausted journal raises without
  // adding a user.
  event->FId = NextId();
  event->FUserId = FUserCache.Add(event->FUserName, event->FDomain, Hostname, IsAdmin);
  Append(std::move(event));
  // Remote sessions do not change the console's user.
  if (!FOptions.MultiSession || Hostname.empty()) {
    _currentUser = ANewUserName;
    _currentHostname = Hostname;
    FIsAdmin = IsAdmin;
  }
}

void TGuardEventsInfo::AddAppEvent(std::string_view AnEventType, std::int32_t AProcessId,
                                   std::string_view AHostname) {
  // The type becomes an element name.
  if (AnEventType != "app_start" && AnEventType != "app_stop") {
    // Raised before the lock is taken and before an id is spent.
    throw std::invalid_argument(fmt::format("Unknown application event type \"{}\"", AnEventType));
  }
  std::lock_guard lock(_cs);
  auto event = std::make_unique<TAppEvent>();
  event->FEventType = AnEventType;
  event->FProcessId = AProcessId;
  event->FTime = NowText();
  // The names start as the current console user's.
  TUserCache::SeparateDomainAndUser(_currentUser, event->FUserName, event->FDomain);
  // With several sessions the user is looked up by hostname, otherwise by the current user's name;
  // the branch below treats a negative id as nobody known.
  event->FUserId = FUserCache.GetUserIdByName(FOptions.MultiSession ? AHostname : std::string_view(_currentUser));
  if (AnEventType == "app_start") {
    // The cached record is consulted only with several sessions.
    const auto record = FOptions.MultiSession ? FUserCache.GetUserById(event->FUserId) : std::nullopt;
    if (record) {
      event->FUserName = record->Name;
      event->FDomain = record->Domain;
      event->FIsAdmin = record->IsAdmin ? "True" : "False";
    } else if (!FOptions.MultiSession && event->FUserId < 0) {
      // Started with nobody known at the console: the system's own.
      event->FUserName = "SYSTEM";
      event->FDomain = FOptions.ComputerName;
      event->FIsAdmin = "true";
    } else {
      // Otherwise the console's admin flag is used.
      event->FIsAdmin = FIsAdmin ? "True" : "False";
    }
  }
  event->FId = NextId();
  Append(std::move(event));
}

void TGuardEventsInfo::AddUpdateEvent(std::string_view AUpdateId, std::string_view AFileName,
                                      std::string_view AUpdateError, bool AUpdateState) {
  std::lock_guard lock(_cs);
  // The event keeps the update folder so that FinalyzeEvent knows where the files are.
  auto event = std::make_unique<TUpdateEvent>(FOptions.UpdateFolder);
  event->FTime = NowText();
  event->FUpdateId = AUpdateId;
  event->FUpdateFile = AFileName;
  event->FUpdateError = AUpdateError;
  event->FUpdateState = AUpdateState;
  event->FId = NextId();
  Append(std::move(event));
}

void TGuardEventsInfo::Receipting(std::int32_t ANumber) {
  std::lock_guard lock(_cs);
  // A repeated receipt is ignored. With ids 5, 6 and 7 held, a receipt of 6 finalises 5 and 6,
  // keeps 7, and records 6.
  if (ANumber == _lastId) return;
  while (!_list.empty() && _list.front()->FId <= ANumber) {
    std::unique_ptr<TGuardEvent> event = std::move(_list.front());
    _list.pop_front();
    try {
      // Finalised under the lock; a failure is logged so that the remaining events are still
      // removed.
      event->FinalyzeEvent();
    } catch (const std::exception& error) {
      TLogger::Warning(fmt::format("Error finalizing event {}: {}", event->FId, error.what()));
    }
  }
  _lastId = ANumber;
}

void TGuardEventsInfo::SaveEvents(pugi::xml_node AParent, std::string_view APacketVersion) const {
  std::lock_guard lock(_cs);
  // An empty journal adds no "events" element.
  if (_list.empty()) return;
  pugi::xml_node events = AParent.append_child("events");
  for (const auto& event : _list) event->SaveToXML(events, APacketVersion);
}

std::string TGuardEventsInfo::GetUserName() const {
  std::lock_guard lock(_cs);
  return _currentUser;
}

std::string TGuardEventsInfo::GetHostname() const {
  std::lock_guard lock(_cs);
  return _currentHostname;
}

bool TGuardEventsInfo::IsAdmin() const {
  std::lock_guard lock(_cs);
  return FIsAdmin;
}

TJournalUser TGuardEventsInfo::CurrentUser() const {
  std::lock_guard lock(_cs);
  // One lock gives a consistent name, hostname and admin flag.
  return TJournalUser{_currentUser, _currentHostname, FIsAdmin};
}

void TGuardEventsInfo::SpecialProcedureForNovell(std::string_view NovellUser) {
  // An empty name adds nothing.
  if (NovellUser.empty()) return;
  std::lock_guard lock(_cs);
  const TLogonEvent* last = nullptr;
  // Walks back from the newest event to the latest logon event of any kind.
  for (auto it = _list.rbegin(); it != _list.rend() && last == nullptr; ++it) {
    last = dynamic_cast<const TLogonEvent*>(it->get());
  }
  // Nothing is added when the latest logon event is a logon. After a logoff or none at all, a
  // logon is synthesised with the current admin flag and no hostname; the current user is not
  // changed.
  if (last != nullptr && last->FEventType == "logon") return;
  auto event = std::make_unique<TLogonEvent>();
  event->FEventType = "logon";
  event->FTime = NowText();
  event->FIsAdmin = FIsAdmin;
  TUserCache::SeparateDomainAndUser(NovellUser, event->FUserName, event->FDomain);
  event->FId = NextId();
  event->FUserId = FUserCache.Add(event->FUserName, event->FDomain, "", FIsAdmin);
  Append(std::move(event));
}

std::size_t TGuardEventsInfo::Count() const {
  std::lock_guard lock(_cs);
  return _list.size();
}

std::vector<std::int32_t> TGuardEventsInfo::EventIds() const {
  std::lock_guard lock(_cs);
  std::vector<std::int32_t> ids;
  ids.reserve(_list.size());
  // Oldest first, the order in which Receipting removes them.
  for (const auto& event : _list) ids.push_back(event->FId);
  return ids;
}

}  // namespace kestrum
