#pragma once
// Sessions and power over logind (org.freedesktop.login1).
#include <memory>
#include <string>

#include "platform/accounts.h"
#include "platform/linux/bus_connection.h"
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

class TLogindTerminalServices : public ITerminalServices {
 public:
  TLogindTerminalServices(std::shared_ptr<TLogindBus> logind, IAccounts& accounts);

  std::vector<TSessionInfo> EnumerateSessions() override;
  std::optional<TSessionInfo> QuerySession(std::uint32_t id) override;
  bool LogoffSession(std::uint32_t id) override;

 private:
  // Reads one session object; raises PlatformError when it cannot be read.
  TSessionInfo ReadSession(sd_bus* bus, const std::string& logindId, const std::string& path);

  std::shared_ptr<TLogindBus> FLogind;
  IAccounts& FAccounts;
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
