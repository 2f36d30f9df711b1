#pragma once
// An inbound rule for the service's listener port.
#include <string_view>

namespace kestrum::platform {

class IFirewall {
 public:
  virtual ~IFirewall() = default;
  // True when a rule exists afterwards, or when no firewall is active.
  virtual bool AllowPort(int port, std::string_view ruleName) = 0;
};

}  // namespace kestrum::platform
