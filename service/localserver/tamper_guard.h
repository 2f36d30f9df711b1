#pragma once
// Counts the locks each session lost: a lock screen that ended, lost its
// display or did not take a lock while its session should be locked. A few
// losses within a while happen (a crash, a restart of the display); more are
// somebody at the keyboard fighting the lock.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

namespace kestrum {

struct TTamperLimits {
  // More losses than these within the window are tampering.
  int Allowed = 3;
  std::chrono::milliseconds Window{60000};
};

class TTamperGuard {
 public:
  using TClock = std::function<std::chrono::steady_clock::time_point()>;
  using TLimits = TTamperLimits;

  explicit TTamperGuard(TLimits ALimits = {}, TClock AClock = {});

  // One more loss of the session's lock; true when it is one too many (the
  // count then starts afresh).
  bool LockLost(std::uint32_t ASessionId);
  // The session is gone: its losses with it.
  void Forget(std::uint32_t ASessionId);

 private:
  const TLimits FLimits;
  const TClock FClock;
  std::mutex FLock;
  std::map<std::uint32_t, std::deque<std::chrono::steady_clock::time_point>> FLosses;
};

}  // namespace kestrum
