#pragma once
// Keeps a flood of like events (refused requests of one peer) from flooding
// the log: one line per key and period; the next line that goes out says how
// many were held back meanwhile.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace kestrum {

class TLogRateLimit {
 public:
  using TClock = std::function<std::chrono::steady_clock::time_point()>;
  // Keys remembered at most; beyond, those whose period is over are dropped.
  static constexpr std::size_t kMaxKeys = 4096;

  explicit TLogRateLimit(std::chrono::milliseconds APeriod = std::chrono::seconds(1), TClock AClock = {});

  // Whether a line about the key goes out now (the first of its period); when it
  // does, ASuppressed is how many were held back since the last one.
  bool Admit(const std::string& AKey, std::uint64_t& ASuppressed);
  // "" for none, else " (N more since the last line)".
  static std::string SuppressedNote(std::uint64_t ASuppressed);

 private:
  struct TEntry {
    std::chrono::steady_clock::time_point Logged;
    std::uint64_t Suppressed = 0;
  };
  const std::chrono::milliseconds FPeriod;
  const TClock FClock;
  std::mutex FLock;
  std::map<std::string, TEntry> FEntries;
};

}  // namespace kestrum
