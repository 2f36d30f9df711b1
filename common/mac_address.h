#pragma once
// The station's network adapters as the lab server knows them: the MAC list that
// identifies the station in every request, and the MAC of the adapter toward the
// server.
#include <string>
#include <string_view>
#include <vector>

namespace kestrum {

// The MACs of the physical (PCI) adapters that are up and have a hardware
// address, in the system's order, as upper-case "00:1A:2B:3C:4D:5E", each once.
// Clears AList first; false (and an empty list) when the adapters cannot be read.
bool GetPciMacAddresses(std::vector<std::string>& AList);

// "mac=" and the URL-encoded MAC for every MAC of GetPciMacAddresses, joined by
// "&"; empty when there is none.
std::string GetMacAddressParameters();

// The host part of a URL ("http://user@lab-server:8080/kestrum" gives
// "lab-server", "[::1]" gives "::1"); a text without "://" is taken as
// host[:port][/path].
std::string UrlHost(std::string_view AUrl);

// The MAC, upper-case, of the adapter the system would use to reach the host:
// a DNS name is resolved to its first IPv4 address first. Empty on any failure.
std::string GetMacAddressForHost(std::string_view AHost);

// The same for the host of a server URL; logs the host at Fine level.
std::string GetMacAddress(std::string_view AUrl);

}  // namespace kestrum
