/*
 * Keeps one entry per logged-on session, each holding its license-manager data, locker and
 * session-limit manager, plus a lock-guarded list of those entries. AddUserSession looks up the
 * account id and the client host name, then builds the entry from the UI module, limit context and
 * data initializer last set on the list, and appends it. Lookups, saving and removal take the same
 * lock. SaveToXML writes a tcs element with one tc per session that has a host name, listing its
 * running observed applications.
 */
#include "service/sessions/user_session.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "common/logger.h"
#include "common/utils.h"
#include "common/win_utils.h"
#include "platform/platform.h"

namespace kestrum {

TUserSession::TUserSession(std::uint32_t SessionId, std::string Sid, std::string Hostname, std::string Username,
                           TLockerUIModule AUIModule, TSessionLimitContext ALimits)
    : FHostname(std::move(Hostname)),
      FSessionId(SessionId),
      FSid(std::move(Sid)),
      FUsername(std::move(Username)),
      FLMData(std::make_unique<TLicenseManagerData>()),
      FLocker(std::make_unique<TLocker>(FHostname, std::move(AUIModule))) {
  // A countdown of this entry acts on its own session, whoever else logs on.
  ALimits.CurrentSession = [SessionId]() -> std::optional<std::uint32_t> { return SessionId; };
  // The manager is built after CurrentSession has been bound to this session's id.
  FSessionLimitManager = std::make_unique<TSessionLimitManager>(std::move(ALimits));
}

std::string TUserSession::ToString() const {
  return fmt::format("Username - {}, Sid - {}, SessionId - {}, Hostname - {}, Port - {}", FUsername, FSid, FSessionId,
                     FHostname, Port());
}

void TUserSession::SaveToXML(pugi::xml_node XMLNode) const {
  // Sessions without a client host name, as on a regular station, are left out of the packet.
  if (FHostname.empty()) return;
  // The domain is the text before the first backslash; a name without a backslash has an empty
  // domain.
  const auto slash = FUsername.find('\\');
  const std::string domain = slash == std::string::npos ? std::string() : FUsername.substr(0, slash);
  const std::string user = slash == std::string::npos ? FUsername : FUsername.substr(slash + 1);
  auto tc = XMLNode.append_child("tc");
  tc.append_attribute("hostname") = FHostname.c_str();
  tc.append_attribute("username") = user.c_str();
  tc.append_attribute("domain") = domain.c_str();
  tc.append_attribute("session_id") = std::to_string(FSessionId).c_str();
  // FCSRunningApps guards FRunningObservedApps for the whole loop.
  std::lock_guard running(FLMData->FCSRunningApps);
  for (const std::int32_t id : FLMData->FRunningObservedApps) {
    auto app = tc.append_child("application_state");
    app.append_attribute("id") = id;
    app.append_attribute("restrict") = "no";
    app.append_attribute("modifytime") = id;
  }
}

void TUserSession::StopApplications(
    const std::function<void(std::string_view, std::int32_t, std::string_view)>& AddAppEvent) const {
  if (!AddAppEvent) return;
  const std::string userText = FUsername + "\\" + FHostname;
  std::lock_guard running(FLMData->FCSRunningApps);
  for (const std::int32_t id : FLMData->FRunningObservedApps) AddAppEvent("app_stop", id, userText);
}

TUserSessionsList::TUserSessionsList(TStationType AStationType, std::chrono::milliseconds AHostnamePause)
    : FStationType(AStationType), FHostnamePause(AHostnamePause) {}

std::string TUserSessionsList::SearchSessionEnvironment(std::uint32_t SessionId, const char* AName,
                                                        bool LogAttempts) const {
  auto& sessions = platform::Current().TerminalServices();
  // Makes up to kHostnameAttempts reads, pausing FHostnamePause between them but not after the
  // last. A read that raises counts as an empty attempt.
  for (int attempt = 1; attempt <= kHostnameAttempts; ++attempt) {
    if (LogAttempts) TLogger::Fine(fmt::format("Attempt - {}", attempt));
    std::string value;
    try {
      value = sessions.QuerySessionEnvironment(SessionId, AName).value_or("");
    } catch (const std::exception& e) {
      TLogger::Fine(fmt::format("Can not read the session environment - {}", e.what()));
    }
    if (!value.empty()) return value;
    if (attempt < kHostnameAttempts) std::this_thread::sleep_for(FHostnamePause);
  }
  return {};
}

std::string TUserSessionsList::FindHostname(std::uint32_t SessionId, const std::string& /*Sid*/) const {
  TLogger::Fine("Station type - " + StationTypeName(FStationType));
  // The station type given at construction picks where the client host name comes from. A regular
  // station always gets an empty name.
  switch (FStationType) {
    case stRegular:
      return {};
    case stTerminalServer: {
      // The client's computer name where the remote-desktop host hands one to
      // the session, else the remote host logind recorded (a name or an address).
      try {
        auto& sessions = platform::Current().TerminalServices();
        if (auto name = sessions.QuerySessionEnvironment(SessionId, "CLIENTNAME"); name && !name->empty()) {
          return *name;
        }
        const auto session = sessions.QuerySession(SessionId);
        // A missing session or any failure gives an empty name, which SaveToXML then skips.
        return session ? session->ClientHost : std::string();
      } catch (const std::exception&) {
        return {};
      }
    }
    case stCitrixMachine: {
      // The delivery agent names the client in the session's environment, which
      // belongs to the session's own user.
      const std::string name = SearchSessionEnvironment(SessionId, "CLIENTNAME", true);
      if (!name.empty()) TLogger::Fine("ClientName" + name);
      return name;
    }
    case stHorizonMachine: {
      // Retries like the Citrix lookup, but without logging each attempt.
      const std::string name = SearchSessionEnvironment(SessionId, "ViewClient_Machine_Name", false);
      TLogger::Finest("terminal_hostname=" + name);
      return name;
    }
  }
  return {};
}

TUserSessionPtr TUserSessionsList::AddUserSession(std::uint32_t SessionId, const std::string& Username) {
  std::string sid;
  try {
    const auto slash = Username.find('\\');
    // Only the part after the backslash is looked up. A failure leaves sid empty, and the session
    // is still added.
    sid = TWinUtils::GetUserSIDStr("", slash == std::string::npos ? Username : Username.substr(slash + 1));
  } catch (const std::exception& e) {
    TLogger::Fine(fmt::format("Can not get the account id of {} - {}", Username, e.what()));
  }
  TLockerUIModule uiModule;
  std::function<void(TLicenseManagerData&)> initializer;
  TSessionLimitContext limits;
  {
    // The three settings are copied under the lock and used outside it, so FindHostname's retries
    // and pauses do not hold FCS.
    std::lock_guard lock(FCS);
    uiModule = FLockerUIModule;
    initializer = FSessionDataInitializer;
    limits = FSessionLimitContext;
  }
  auto session = std::make_shared<TUserSession>(SessionId, sid, FindHostname(SessionId, sid), Username,
                                                std::move(uiModule), std::move(limits));
  // The initializer runs before the session is appended, so the list never holds a
  // half-initialized entry.
  if (initializer) initializer(session->LMData());
  std::lock_guard lock(FCS);
  FList.push_back(session);
  return session;
}

TUserSessionPtr TUserSessionsList::GetUserSessionBySessionId(std::uint32_t SessionId) const {
  std::lock_guard lock(FCS);
  // Returns the first entry with that session id, or nullptr when there is none.
  const auto it = std::find_if(FList.begin(), FList.end(), [&](const auto& s) { return s->SessionId() == SessionId; });
  return it == FList.end() ? nullptr : *it;
}

TUserSessionPtr TUserSessionsList::GetUserSessionByHostname(const std::string& Hostname) const {
  std::lock_guard lock(FCS);
  const auto it =
      std::find_if(FList.begin(), FList.end(), [&](const auto& s) { return SameText(s->Hostname(), Hostname); });
  return it == FList.end() ? nullptr : *it;
}

void TUserSessionsList::GetHostnameList(std::vector<std::string>* SL) const {
  // A null list is ignored. Names, empty ones included, are appended to whatever SL already holds.
  if (SL == nullptr) return;
  std::lock_guard lock(FCS);
  for (const auto& s : FList) SL->push_back(s->Hostname());
}

void TUserSessionsList::GetSessionIdsList(std::vector<std::uint32_t>& Sessions) const {
  std::lock_guard lock(FCS);
  // Ids are appended to whatever Sessions already holds.
  for (const auto& s : FList) Sessions.push_back(s->SessionId());
}

void TUserSessionsList::RemoveUserSession(const TUserSessionPtr& UserSession) {
  std::lock_guard lock(FCS);
  // Removes by pointer identity; a session not in the list leaves the list unchanged.
  FList.erase(std::remove(FList.begin(), FList.end(), UserSession), FList.end());
}

// Affects only sessions added afterwards; existing entries keep the module they were built with,
// as with the two setters below.
void TUserSessionsList::SetLockerUIModule(TLockerUIModule AUIModule) {
  std::lock_guard lock(FCS);
  FLockerUIModule = std::move(AUIModule);
}

void TUserSessionsList::SetSessionLimitContext(TSessionLimitContext AContext) {
  std::lock_guard lock(FCS);
  FSessionLimitContext = std::move(AContext);
}

void TUserSessionsList::SetSessionDataInitializer(std::function<void(TLicenseManagerData&)> AInitializer) {
  std::lock_guard lock(FCS);
  FSessionDataInitializer = std::move(AInitializer);
}

// Returns a copy of the pointers, so callers can iterate without holding FCS.
std::vector<TUserSessionPtr> TUserSessionsList::Sessions() const {
  std::lock_guard lock(FCS);
  return FList;
}

int TUserSessionsList::Count() const {
  std::lock_guard lock(FCS);
  return static_cast<int>(FList.size());
}

void TUserSessionsList::SaveToXML(pugi::xml_node XMLNode) const {
  auto tcs = XMLNode.append_child("tcs");
  // The tcs element is appended even when the list is empty.
  std::lock_guard lock(FCS);
  for (const auto& s : FList) s->SaveToXML(tcs);
}

}  // namespace kestrum
