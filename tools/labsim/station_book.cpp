/*
 * Keeps station records, listed names and placements in maps keyed by the upper-cased name, so
 * every lookup ignores case. Draws the random connection passwords and no-change codes from
 * OpenSSL.
 */
#include "tools/labsim/station_book.h"

#include <openssl/rand.h>

#include <stdexcept>

#include "tools/labsim/wire.h"

namespace kestrum::labsim {

TLabStation& TStationBook::Register(std::string_view hostname, int guardPort, std::vector<std::string> macs) {
  TLabStation station;
  station.Hostname = std::string(hostname);
  station.ConnectionPassword = RandomBytes(16);
  station.GuardPort = guardPort;
  station.Macs = std::move(macs);
  station.ExpectListenerPort = true;
  station.ResendSettings = true;
  // Assigning over the slot replaces an earlier record whole, so its no-change code, delivered
  // settings and event count start over.
  auto& slot = FStations[UpperCase(hostname)];
  slot = std::move(station);
  return slot;
}

TLabStation* TStationBook::Find(std::string_view hostname) {
  const auto it = FStations.find(UpperCase(hostname));
  return it == FStations.end() ? nullptr : &it->second;
}

void TStationBook::AddListed(std::string_view name) { FListed.insert(UpperCase(name)); }

bool TStationBook::IsListed(std::string_view name) const {
  const std::string key = UpperCase(name);
  // A registered station counts as listed even if AddListed never saw its name.
  return FListed.contains(key) || FStations.contains(key);
}

void TStationBook::Place(std::string_view name, TPlacement placement) {
  FPlacements[UpperCase(name)] = std::move(placement);
}

const TPlacement* TStationBook::Placement(std::string_view name) const {
  const auto it = FPlacements.find(UpperCase(name));
  return it == FPlacements.end() ? nullptr : &it->second;
}

TBytes RandomBytes(std::size_t count) {
  TBytes bytes(count);
  // RAND_bytes answers 1 on success; anything else raises rather than returning unfilled bytes.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("no random bytes from the system");
  }
  return bytes;
}

std::uint32_t NewNoChangeCode(std::uint32_t previous) {
  for (;;) {
    const TBytes b = RandomBytes(3);
    // Three bytes make a 24-bit code: 0x01, 0x02 and 0x03 give 0x010203. A code of 0 or equal to
    // the previous one is drawn again.
    const std::uint32_t code = (std::uint32_t{b[0]} << 16) | (std::uint32_t{b[1]} << 8) | b[2];
    if (code != 0 && code != previous) return code;
  }
}

}  // namespace kestrum::labsim
