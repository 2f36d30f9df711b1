#include "platform/linux/x_server_lookup.h"

#include <algorithm>

#include "platform/linux/sysfs.h"

namespace kestrum::platform {

namespace {
// Displays and terminals of sessions long gone are forgotten past this many.
constexpr std::size_t kMostMisses = 64;
}  // namespace

TXServerLookup::TSource TXServerLookup::System() {
  TSource source;
  source.Sockets = [] { return ListeningXSockets(ReadWholeFile("/proc/net/unix").value_or(std::string())); };
  source.Find = [](int ADisplay, int ATerminal) { return FindXServer(ADisplay, ATerminal); };
  source.Now = [] { return TClock::now(); };
  return source;
}

TXServerLookup::TXServerLookup(TSource ASource) : FSource(std::move(ASource)) {}

std::optional<TXServer> TXServerLookup::Find(int ADisplay, int ATerminal) {
  std::vector<unsigned long> sockets;
  for (const auto& [inode, display] : FSource.Sockets()) {
    if (ADisplay < 0 || display == ADisplay) sockets.push_back(inode);
  }
  // No server without a listening socket: nothing to walk.
  if (sockets.empty()) return std::nullopt;
  std::sort(sockets.begin(), sockets.end());

  const std::pair<int, int> key{ADisplay, ATerminal};
  const TClock::time_point now = FSource.Now();
  std::lock_guard lock(FLock);
  const auto miss = FMisses.find(key);
  const bool sameSockets = miss != FMisses.end() && miss->second.Sockets == sockets;
  if (sameSockets && now < miss->second.Next) return std::nullopt;

  std::optional<TXServer> server = FSource.Find(ADisplay, ATerminal);
  if (server) {
    if (miss != FMisses.end()) FMisses.erase(miss);
    return server;
  }
  // The same sockets and still nothing: a server that is there but not found
  // (one claimant too many for a moment) is looked for again, ever less often.
  const TClock::duration backOff =
      sameSockets ? std::min<TClock::duration>(miss->second.BackOff * 2, kLongestBackOff) : TClock::duration(kFirstBackOff);
  if (miss == FMisses.end() && FMisses.size() >= kMostMisses) FMisses.clear();
  FMisses[key] = TMiss{std::move(sockets), now + backOff, backOff};
  return std::nullopt;
}

}  // namespace kestrum::platform
