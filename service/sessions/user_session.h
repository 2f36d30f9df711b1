#pragma once
// The interactive sessions of a multi-session station, each with the host name
// of the client computer its user works from.
#include <pugixml.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/ts_utils.h"

namespace kestrum {

class TUserSession {
 public:
  TUserSession(std::uint32_t SessionId, std::string Sid, std::string Hostname, std::string Username);

  const std::string& Hostname() const { return FHostname; }
  int Port() const { return FPort.load(); }
  void SetPort(int Value) { FPort.store(Value); }
  std::uint32_t SessionId() const { return FSessionId; }
  const std::string& Sid() const { return FSid; }
  const std::string& Username() const { return FUsername; }

  // "Username - %s, Sid - %s, SessionId - %d, Hostname - %s, Port - %d".
  std::string ToString() const;
  // Appends a "tc" element for a session with a client host name; nothing for a console session.
  void SaveToXML(pugi::xml_node XMLNode) const;

 private:
  std::string FHostname;
  std::atomic<int> FPort{-1};
  std::uint32_t FSessionId;
  std::string FSid;
  std::string FUsername;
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
};

}  // namespace kestrum
