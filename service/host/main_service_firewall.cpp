// The main service's opening of the machine's firewall for the command port, at
// every start, so that the lab server's commands reach the station. The local
// link is loopback and needs none.
#include <fmt/format.h>

#include "common/logger.h"
#include "platform/platform.h"
#include "service/host/main_service.h"

namespace kestrum {

void TMainService::OpenFirewall() {
  TLogger::Finest("Trying to open the firewall");
  const int port = FSettings->ListenerPort();
  platform::TFirewallOutcome outcome;
  try {
    outcome = platform::Current().Firewall().AllowPort(port);
  } catch (const std::exception& e) {
    outcome = {platform::TFirewallOutcome::TKind::Failed, "", e.what()};
  }
  using TKind = platform::TFirewallOutcome::TKind;
  switch (outcome.Kind) {
    case TKind::NoFirewall:
      TLogger::Fine("No firewall is active");
      break;
    case TKind::Added:
      TLogger::Info(fmt::format("The firewall ({}) now lets the lab server reach port {}", outcome.Firewall, port));
      break;
    case TKind::AlreadyOpen:
      TLogger::Fine(fmt::format("The firewall ({}) lets the lab server reach port {}", outcome.Firewall, port));
      break;
    case TKind::Failed:
      // The start goes on: the station still reaches the server, only its commands over HTTP may not.
      TLogger::Warning("Open Vista firewall error " +
                       (outcome.Firewall.empty() ? outcome.Error : outcome.Firewall + ": " + outcome.Error));
      break;
  }
}

}  // namespace kestrum
