#pragma once
// A flood of silent connections to a loopback port, as a student could open
// them: a child process as another user, its descriptor limit raised, keeps
// that many connections open without a byte sent, and opens again, once a
// second, those the server closed (poll-based, no thread per connection).
#include <sys/types.h>

#include <chrono>
#include <cstddef>

namespace kestrum::testing {

class SilentFlood {
 public:
  struct TStats {
    std::size_t Open = 0;     // connections the server has not closed
    std::size_t Closed = 0;   // connections the server closed (refused, or timed out), all told
    std::size_t Rounds = 0;   // passes over the connections so far
  };

  // Starts the child (the test must run as root to change user).
  SilentFlood(int APort, uid_t AUser, std::size_t ACount);
  ~SilentFlood();
  SilentFlood(const SilentFlood&) = delete;
  SilentFlood& operator=(const SilentFlood&) = delete;

  // The child's latest report.
  TStats Stats();
  // Waits until the child reports at least that many passes.
  bool WaitForRounds(std::size_t ARounds, std::chrono::milliseconds ATimeout);

 private:
  pid_t FPid = -1;
  int FReport = -1;
  TStats FLast;
};

}  // namespace kestrum::testing
