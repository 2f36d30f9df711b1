#pragma once
// Sessions and power over logind (org.freedesktop.login1).
#include <memory>
#include <string>
#include <vector>

#include "platform/accounts.h"
#include "platform/linux/bus_connection.h"
#include "platform/linux/logind_properties.h"
#include "platform/linux/session_environment.h"
#include "platform/linux/session_id_map.h"
#include "platform/power.h"
#include "platform/sessions.h"

namespace kestrum::platform {

// The logind peer: the bus it lives on and the session numbers handed out so far.
struct TLogindBus {
  // busAddress: empty means the system bus.
  explicit TLogindBus(std::string busAddress) : Bus(std::move(busAddress)) {}
  TBusConnection Bus;
  TSessionIdMap SessionIds;
};

// logind's list of sessions: id, user name and object path of each.
struct TListedSession {
  std::string Id, User, Path;
};
// Raises PlatformError when logind cannot be asked.
std::vector<TListedSession> ListLogindSessions(sd_bus* bus);

// A session as the system sees it, from the properties of its logind object
// (the domain is left to the caller: it needs the accounts).
TSessionInfo SessionInfoOf(const logind::TProperties& properties, std::uint32_t id);

class TLogindTerminalServices : public ITerminalServices {
 public:
  // membership: which processes belong to a session, for the session's environment.
  TLogindTerminalServices(std::shared_ptr<TLogindBus> logind, IAccounts& accounts,
                          TSessionMembership membership = ProcessInLogindSession);

  std::vector<TSessionInfo> EnumerateSessions() override;
  std::optional<TSessionInfo> QuerySession(std::uint32_t id) override;
  bool LogoffSession(std::uint32_t id) override;
  std::optional<std::string> QuerySessionEnvironment(std::uint32_t id, const std::string& name) override;

 private:
  // Read one session object; raise PlatformError when it cannot be read.
  logind::TProperties ReadSessionProperties(sd_bus* bus, const std::string& logindId, const std::string& path);
  TSessionInfo ReadSession(sd_bus* bus, const std::string& logindId, const std::string& path);
  // The object path of a session by its logind id; raises PlatformError when logind does not know it.
  std::string SessionPath(sd_bus* bus, const std::string& logindId);

  std::shared_ptr<TLogindBus> FLogind;
  IAccounts& FAccounts;
  TSessionMembership FMembership;
};

class TLogindPower : public IPower {
 public:
  explicit TLogindPower(std::shared_ptr<TLogindBus> logind);
  bool Reboot() override;
  bool PowerOff() override;

 private:
  bool CallManager(const char* method);
  std::shared_ptr<TLogindBus> FLogind;
};

}  // namespace kestrum::platform
