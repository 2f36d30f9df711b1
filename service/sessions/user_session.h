#pragma once
// The interactive sessions of a multi-session station, each with the host name
// of the client computer its user works from.
#include <pugixml.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/ts_utils.h"
#include "service/appcontrol/license_manager_data.h"
#include "service/control/locker.h"
#include "service/control/session_limit.h"

namespace kestrum {

class TUserSession {
 public:
  // The session's locker tells the UI module of Hostname through AUIModule; its
  // session limits act through ALimits, always on this session.
  TUserSession(std::uint32_t SessionId, std::string Sid, std::string Hostname, std::string Username,
               TLockerUIModule AUIModule = {}, TSessionLimitContext ALimits = {});

  const std::string& Hostname() const { return FHostname; }
  int Port() const { return FPort.load(); }
  void SetPort(int Value) { FPort.store(Value); }
  std::uint32_t SessionId() const { return FSessionId; }
  const std::string& Sid() const { return FSid; }
  const std::string& Username() const { return FUsername; }
  // The session's own controlled-application lists and lock state.
  TLicenseManagerData& LMData() { return *FLMData; }
  TLocker& Locker() { return *FLocker; }
  const TLocker& Locker() const { return *FLocker; }
  // The session's own countdown of a limited session.
  TSessionLimitManager& SessionLimitManager() { return *FSessionLimitManager; }

  // "Username - %s, Sid - %s, SessionId - %d, Hostname - %s, Port - %d".
  std::string ToString() const;
  // Reports every running observed application of the session as stopped (its
  // user left it: a remote disconnect), with the user text "user\host".
  void StopApplications(
      const std::function<void(std::string_view AnEventType, std::int32_t AnAppId, std::string_view AUserText)>&
          AddAppEvent) const;
  // Appends a "tc" element for a session with a client host name, with its running
  // observed applications; nothing for a console session.
  void SaveToXML(pugi::xml_node XMLNode) const;

 private:
  std::string FHostname;
  std::atomic<int> FPort{-1};
  std::uint32_t FSessionId;
  std::string FSid;
  std::string FUsername;
  std::unique_ptr<TLicenseManagerData> FLMData;
  std::unique_ptr<TLocker> FLocker;
  std::unique_ptr<TSessionLimitManager> FSessionLimitManager;
};

using TUserSessionPtr = std::shared_ptr<TUserSession>;

class TUserSessionsList {
 public:
  // How the client host name is searched for on Citrix and Horizon machines.
  static constexpr int kHostnameAttempts = 22;
  static constexpr std::chrono::milliseconds kHostnamePause{250};

  explicit TUserSessionsList(TStationType AStationType,
                             std::chrono::milliseconds AHostnamePause = kHostnamePause);

  TStationType StationType() const { return FStationType; }

  // What a new entry gets from other parts: the UI-module hooks of its locker, and
  // the start of its application lists (the station state's catalogue). Either
  // may be set later; entries created before keep what they had.
  void SetLockerUIModule(TLockerUIModule AUIModule);
  void SetSessionDataInitializer(std::function<void(TLicenseManagerData&)> AInitializer);
  // The hooks of a new entry's session limits.
  void SetSessionLimitContext(TSessionLimitContext AContext);

  // Finds the client host name (outside the list's lock), creates the entry and appends it.
  TUserSessionPtr AddUserSession(std::uint32_t SessionId, const std::string& Username);
  TUserSessionPtr GetUserSessionBySessionId(std::uint32_t SessionId) const;
  // Compared without case.
  TUserSessionPtr GetUserSessionByHostname(const std::string& Hostname) const;
  void GetHostnameList(std::vector<std::string>* SL) const;
  void GetSessionIdsList(std::vector<std::uint32_t>& Sessions) const;
  // Takes the entry out of the list; holders of it keep a valid object.
  void RemoveUserSession(const TUserSessionPtr& UserSession);
  int Count() const;
  // The entries at this moment, in list order.
  std::vector<TUserSessionPtr> Sessions() const;
  // Appends "tcs" with a "tc" per remote entry.
  void SaveToXML(pugi::xml_node XMLNode) const;

  // The client host name of a session, by station type.
  std::string FindHostname(std::uint32_t SessionId, const std::string& Sid) const;

 private:
  std::string SearchSessionEnvironment(std::uint32_t SessionId, const char* AName, bool LogAttempts) const;

  mutable std::mutex FCS;
  std::vector<TUserSessionPtr> FList;
  const TStationType FStationType;
  const std::chrono::milliseconds FHostnamePause;
  TLockerUIModule FLockerUIModule;  // guarded by FCS
  std::function<void(TLicenseManagerData&)> FSessionDataInitializer;  // guarded by FCS
  TSessionLimitContext FSessionLimitContext;                            // guarded by FCS
};

}  // namespace kestrum
