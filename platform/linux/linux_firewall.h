#pragma once
// The firewall of a Linux station: firewalld over D-Bus when it runs (the port
// in the default zone, now and permanently), else ufw when it is active (its
// command with a fixed argument vector), else none.
#include <chrono>
#include <optional>
#include <string>

#include "platform/firewall.h"
#include "platform/folders.h"
#include "platform/linux/bus_connection.h"

namespace kestrum::platform {

class TLinuxFirewall : public IFirewall {
 public:
  // busAddress: empty means the system bus (not asked below a machine root of
  // its own). ufw is the machine root's
  // /usr/sbin/ufw; each of its runs is bounded by commandTimeout.
  TLinuxFirewall(const Folders& folders, std::string busAddress,
                 std::chrono::milliseconds commandTimeout = std::chrono::seconds(30));

  TFirewallOutcome AllowPort(int port) override;

 private:
  // nullopt when firewalld does not own its name on the bus (or there is no bus).
  std::optional<TFirewallOutcome> AllowWithFirewalld(int port);
  std::optional<TFirewallOutcome> AllowWithUfw(int port);

  std::string FUfw;
  bool FAskFirewalld;
  TBusConnection FBus;
  std::chrono::milliseconds FCommandTimeout;
};

}  // namespace kestrum::platform
