#pragma once
// Name resolution for the station's own requests.
#include <string>

namespace kestrum::platform {

// A dotted IPv4 address as it stands, or the first IPv4 address of a DNS name;
// empty when there is none (an IPv6 literal included).
std::string ResolveIPv4(const std::string& host);

}  // namespace kestrum::platform
