#pragma once
// Name resolution for the station's own requests.
#include <string>

namespace kestrum::platform {

// A dotted IPv4 address as it stands, or the first IPv4 address of a DNS name;
// empty when there is none (an IPv6 literal included).
std::string ResolveIPv4(const std::string& host);

// A listening socket that takes its port again at once after a restart, but
// never shares it with another listener (which would split its requests
// between two processes instead of failing the start).
void SetAddressReuseOnly(int socket);

}  // namespace kestrum::platform
