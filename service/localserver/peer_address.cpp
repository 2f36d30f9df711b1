/*
 * Decides whether a peer's address text is loopback by parsing it strictly itself. Brackets are
 * stripped and a dotted IPv4 form is tried first. Then comes IPv6 with at most one "::" and an
 * optional trailing dotted quad, expanded to sixteen bytes and checked for ::1 or a mapped 127
 * address. Text that fails to parse counts as not loopback.
 */
#include "service/localserver/peer_address.h"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace kestrum {

namespace {

using TIPv6 = std::array<std::uint8_t, 16>;

std::optional<int> HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

// Dotted quad with decimal parts of one to three digits, none above 255.
// Leading zeros are refused: some resolvers read them as octal.
std::optional<std::array<std::uint8_t, 4>> ParseIPv4(std::string_view AText) {
  std::array<std::uint8_t, 4> address{};
  std::size_t part = 0;
  std::size_t pos = 0;
  while (true) {
    // A fifth part is refused here: "1.2.3.4.5" comes back to this point with four parts stored
    // after its last dot.
    if (part == 4) return std::nullopt;
    std::size_t digits = 0;
    int value = 0;
    while (pos < AText.size() && AText[pos] >= '0' && AText[pos] <= '9') {
      // A second digit after a leading 0 is refused, as in "01", while a lone "0" passes.
      if (digits == 1 && value == 0) return std::nullopt;
      value = value * 10 + (AText[pos] - '0');
      // Checked after every digit, so "256" and "1234" both stop here before value can grow
      // further.
      if (++digits > 3 || value > 255) return std::nullopt;
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    address[part++] = static_cast<std::uint8_t>(value);
    if (pos == AText.size()) break;
    if (AText[pos] != '.') return std::nullopt;
    ++pos;
  }
  // Text that ends early, as "1.2.3" does, leaves the loop with three parts and fails here.
  if (part != 4) return std::nullopt;
  return address;
}

// The groups of one side of "::": hex groups of one to four digits separated by
// ":", the last one possibly a dotted IPv4 address (two groups).
std::optional<std::vector<std::uint16_t>> ParseGroups(std::string_view AText, bool AMayEndInIPv4) {
  std::vector<std::uint16_t> groups;
  // An empty side of "::" gives no groups, as the left side of "::1" does.
  if (AText.empty()) return groups;
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = AText.find(':', start);
    const std::string_view group = AText.substr(start, colon == std::string_view::npos ? AText.npos : colon - start);
    if (colon == std::string_view::npos && AMayEndInIPv4 && group.find('.') != std::string_view::npos) {
      const auto v4 = ParseIPv4(group);
      if (!v4) return std::nullopt;
      groups.push_back(static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1]));
      groups.push_back(static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]));
      return groups;
    }
    // Empty groups come from a leading, trailing or doubled colon and are refused, as are groups
    // of five or more digits.
    if (group.empty() || group.size() > 4) return std::nullopt;
    unsigned value = 0;
    for (char c : group) {
      const auto digit = HexDigit(c);
      if (!digit) return std::nullopt;
      value = value * 16 + static_cast<unsigned>(*digit);
    }
    groups.push_back(static_cast<std::uint16_t>(value));
    if (colon == std::string_view::npos) return groups;
    start = colon + 1;
  }
}

std::optional<TIPv6> ParseIPv6(std::string_view AText) {
  std::vector<std::uint16_t> head;
  std::vector<std::uint16_t> tail;
  const std::size_t gap = AText.find("::");
  if (gap == std::string_view::npos) {
    auto groups = ParseGroups(AText, true);
    if (!groups || groups->size() != 8) return std::nullopt;
    head = std::move(*groups);
  } else {
    // A second "::" is refused, also an overlapping one: ":::" has one at 0 and another at 1.
    if (AText.find("::", gap + 1) != std::string_view::npos) return std::nullopt;
    auto left = ParseGroups(AText.substr(0, gap), false);
    auto right = ParseGroups(AText.substr(gap + 2), true);
    // At most seven groups, since "::" must stand for at least one zero group: "1:2:3:4:5:6:7::8"
    // fails.
    if (!left || !right || left->size() + right->size() > 7) return std::nullopt;
    head = std::move(*left);
    tail = std::move(*right);
  }
  TIPv6 address{};
  std::size_t index = 0;
  for (auto group : head) {
    address[index++] = static_cast<std::uint8_t>(group >> 8);
    address[index++] = static_cast<std::uint8_t>(group & 0xff);
  }
  // The tail fills the last bytes. The bytes between head and tail keep the zeros of the
  // initialiser.
  index = 16 - tail.size() * 2;
  for (auto group : tail) {
    address[index++] = static_cast<std::uint8_t>(group >> 8);
    address[index++] = static_cast<std::uint8_t>(group & 0xff);
  }
  return address;
}

}  // namespace

bool IsLoopbackPeer(std::string_view AAddress) {
  if (AAddress.size() >= 2 && AAddress.front() == '[' && AAddress.back() == ']') {
    AAddress = AAddress.substr(1, AAddress.size() - 2);
  }
  // For IPv4 only the first byte matters: any 127.x.y.z is loopback.
  if (const auto v4 = ParseIPv4(AAddress)) return (*v4)[0] == 127;
  // A zone ("%lo") names an interface, which says nothing about the address.
  if (AAddress.find('%') != std::string_view::npos) return false;
  const auto v6 = ParseIPv6(AAddress);
  if (!v6) return false;
  const auto& a = *v6;
  bool zeroPrefix = true;
  for (std::size_t i = 0; i < 10; ++i) zeroPrefix = zeroPrefix && a[i] == 0;
  if (!zeroPrefix) return false;
  // ::1
  bool loopback = a[10] == 0 && a[11] == 0 && a[12] == 0 && a[13] == 0 && a[14] == 0 && a[15] == 1;
  // ::ffff:127.x.y.z
  bool mapped = a[10] == 0xff && a[11] == 0xff && a[12] == 127;
  return loopback || mapped;
}

}  // namespace kestrum
