#pragma once
// The X server of a session that waits for its display is asked for again and
// again: every monitor round tries to start the session's lock screen. A look
// (FindXServer) walks every descriptor of every process of the machine, so it
// is made only when it may find something new: at once when the session names
// another display or terminal (a session event) or when the machine's
// listening X sockets changed since the last look, and otherwise after a
// back-off that grows while nothing is found.
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/linux/x_server.h"

namespace kestrum::platform {

class TXServerLookup {
 public:
  using TClock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kFirstBackOff{1};
  static constexpr std::chrono::seconds kLongestBackOff{30};

  struct TSource {
    // The machine's listening X sockets (inode, display): cheap, one file.
    std::function<std::vector<std::pair<unsigned long, int>>()> Sockets;
    // The look itself.
    std::function<std::optional<TXServer>(int ADisplay, int ATerminal)> Find;
    std::function<TClock::time_point()> Now;
  };
  // /proc and the steady clock.
  static TSource System();

  explicit TXServerLookup(TSource ASource = System());

  // FindXServer's answer, or nothing while a look would find nothing new.
  std::optional<TXServer> Find(int ADisplay, int ATerminal);

 private:
  struct TMiss {
    std::vector<unsigned long> Sockets;  // the sockets the last look had
    TClock::time_point Next;
    TClock::duration BackOff{};
  };

  TSource FSource;
  std::mutex FLock;
  std::map<std::pair<int, int>, TMiss> FMisses;  // by display and terminal
};

}  // namespace kestrum::platform
