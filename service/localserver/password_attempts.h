#pragma once
// How often a session may try a password the service checks (the instructor's
// unlock password, a login). The UI module of a session holds its link key, and
// so does whoever sits at that session: without a limit, thousands of guesses a
// second reach the check.
//
// The first kFreeFailures wrong passwords in a row cost nothing; after them each
// further attempt of that session is refused until a pause has passed since the
// last failure: kFirstPause, doubling with every further failure, at most
// kLongestPause. A success ends the series. An attempt counts as a failure from
// the moment it is allowed until it is reported a success, so attempts sent side
// by side cannot slip through together.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace kestrum {

class TPasswordAttempts {
 public:
  using TClock = std::chrono::steady_clock;
  using TNow = std::function<TClock::time_point()>;

  static constexpr int kFreeFailures = 3;
  static constexpr std::chrono::seconds kFirstPause{1};
  static constexpr std::chrono::seconds kLongestPause{60};

  // ANow empty: the steady clock.
  explicit TPasswordAttempts(TNow ANow = {});

  struct TDecision {
    bool Allowed = false;
    // When refused: how long the session still has to wait.
    TClock::duration Wait{};
  };
  // Whether the session may compare a password now. An allowed attempt is
  // counted as failed until Succeeded is called.
  TDecision Begin(std::uint32_t ASessionId);
  // The attempt was right: the session's series of failures ends.
  void Succeeded(std::uint32_t ASessionId);

  // The pause after that many failures in a row (none up to kFreeFailures).
  static TClock::duration PauseAfter(int AFailures);

 private:
  struct TSeries {
    int Failures = 0;
    TClock::time_point LastFailure;
  };

  TNow FNow;
  std::mutex FLock;
  std::map<std::uint32_t, TSeries> FSeries;
};

}  // namespace kestrum
