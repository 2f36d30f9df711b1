/*
 * Reads the station's adapters through the platform layer and turns them into the MAC list sent
 * with requests and the MAC toward the lab server. UrlHost cuts a server URL down to its host so
 * GetMacAddress can resolve it. Platform exceptions are caught and turned into empty results.
 */
#include "common/mac_address.h"

#include <algorithm>
#include <exception>

#include "common/logger.h"
#include "common/url_encoding.h"
#include "platform/network.h"
#include "platform/platform.h"

namespace kestrum {

namespace {

std::string UpperMac(std::string text) {
  for (char& c : text) {
    // Only ASCII a to z is raised, so digits and separators keep their bytes: "0a:1b" becomes
    // "0A:1B".
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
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
    // Duplicates are checked after upper-casing, so "aa:.." and "AA:.." count as one, and the
    // first one keeps its place in the order.
    if (std::find(AList.begin(), AList.end(), mac) == AList.end()) AList.push_back(std::move(mac));
  }
  return true;
}

std::string GetMacAddressParameters() {
  std::vector<std::string> macs;
  // The result is ignored: a failed read leaves macs empty, which yields an empty text.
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
    // An unclosed bracket gives an empty host.
    return close == std::string_view::npos ? std::string() : std::string(rest.substr(1, close - 1));
  }
  // Without brackets the host ends at the first colon.
  return std::string(rest.substr(0, rest.find(':')));
}

std::string GetMacAddressForHost(std::string_view AHost) {
  try {
    if (AHost.empty()) return {};
    const std::string address = platform::ResolveIPv4(std::string(AHost));
    // No IPv4 address means no adapter can be asked, so the MAC is empty.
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
