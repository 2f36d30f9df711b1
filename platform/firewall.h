#pragma once
// The machine's firewall: an inbound opening for the service's command port, so
// that the lab server can reach it whatever the firewall's default says.
#include <string>

namespace kestrum::platform {

struct TFirewallOutcome {
  enum class TKind {
    NoFirewall,   // none is active: nothing to open
    Added,        // the opening was made
    AlreadyOpen,  // the port was open already (an earlier start): nothing added
    Failed,
  };
  TKind Kind = TKind::NoFirewall;
  std::string Firewall;  // which one answered ("firewalld", "ufw"); empty without one
  std::string Error;     // why, for Failed
};

class IFirewall {
 public:
  virtual ~IFirewall() = default;
  // Opens the TCP port for inbound connections, for now and for later boots.
  // Repeated calls leave one opening. Never raises.
  virtual TFirewallOutcome AllowPort(int port) = 0;
};

}  // namespace kestrum::platform
