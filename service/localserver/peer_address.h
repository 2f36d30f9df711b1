#pragma once
// Who may use the parts of the command server meant for this station's own
// programs (the UI modules and the messenger): peers on the loopback interface.
#include <string_view>

namespace kestrum {

// True for an IPv4 address in 127.0.0.0/8, the IPv6 loopback "::1" (in any
// spelling) and an IPv4-mapped loopback address "::ffff:127.x.y.z"; false for
// everything else, also for text that is not an address.
bool IsLoopbackPeer(std::string_view AAddress);

}  // namespace kestrum
