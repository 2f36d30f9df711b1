#include "common/mac_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <exception>

#include "common/logger.h"
#include "common/url_encoding.h"
#include "platform/platform.h"

namespace kestrum {

namespace {

std::string UpperMac(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// A dotted IPv4 address as it stands, or the first IPv4 address of a DNS name.
std::string ResolveIPv4(const std::string& host) {
  in_addr numeric{};
  if (inet_pton(AF_INET, host.c_str(), &numeric) == 1) return host;
  // An IPv6 literal has no IPv4 address to ask the route for.
  if (host.find(':') != std::string::npos) return {};
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return {};
  std::string text;
  char buffer[INET_ADDRSTRLEN] = {};
  if (found->ai_addr != nullptr && found->ai_addr->sa_family == AF_INET &&
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr, buffer, sizeof buffer)) {
    text = buffer;
  }
  freeaddrinfo(found);
  return text;
}

}  // namespace

bool GetPciMacAddresses(std::vector<std::string>& AList) {
  AList.clear();
  std::vector<platform::NetworkAdapter> adapters;
  try {
    adapters = platform::Current().SystemInfo().NetworkAdapters();
  } catch (const std::exception&) {
    return false;
  }
  for (const auto& adapter : adapters) {
    if (!adapter.Pci || !adapter.Up || adapter.Mac.empty()) continue;
    std::string mac = UpperMac(adapter.Mac);
    if (std::find(AList.begin(), AList.end(), mac) == AList.end()) AList.push_back(std::move(mac));
  }
  return true;
}

std::string GetMacAddressParameters() {
  std::vector<std::string> macs;
  GetPciMacAddresses(macs);
  std::string text;
  for (const auto& mac : macs) {
    if (!text.empty()) text += '&';
    text += "mac=" + EncodeUrlPart(mac);
  }
  return text;
}

std::string UrlHost(std::string_view AUrl) {
  std::string_view rest = AUrl;
  while (!rest.empty() && static_cast<unsigned char>(rest.front()) <= ' ') rest.remove_prefix(1);
  if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#\\"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    return close == std::string_view::npos ? std::string() : std::string(rest.substr(1, close - 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

std::string GetMacAddressForHost(std::string_view AHost) {
  try {
    if (AHost.empty()) return {};
    const std::string address = ResolveIPv4(std::string(AHost));
    if (address.empty()) return {};
    return UpperMac(platform::Current().SystemInfo().MacAddressTowardHost(address));
  } catch (const std::exception&) {
    return {};
  }
}

std::string GetMacAddress(std::string_view AUrl) {
  const std::string host = UrlHost(AUrl);
  TLogger::Fine("Host for mac address - " + host);
  return GetMacAddressForHost(host);
}

}  // namespace kestrum
