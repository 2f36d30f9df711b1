#pragma once
// An attempt made again and again on a thread of its own, with pauses that grow,
// until it succeeds or the retry is stopped. Used for a resource that another
// program holds for a while (the command server's port).
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace kestrum {

struct TBackOffPauses {
  std::chrono::milliseconds First{1000};
  std::chrono::milliseconds Longest{60000};
};

// The pause after one of the given length: twice as long, at most the longest
// (and never shorter than a millisecond, so that a zero pause still doubles).
std::chrono::milliseconds NextBackOffPause(std::chrono::milliseconds APause, const TBackOffPauses& APauses);

class TBackOffRetry {
 public:
  // The attempt gets its number (1 for the first, made after the first pause)
  // and the pause that follows it should it fail; it answers whether it
  // succeeded. It runs on the retry's thread, never under a lock of the retry.
  using TAttempt = std::function<bool(int AAttempt, std::chrono::milliseconds ANextPause)>;

  TBackOffRetry(TBackOffPauses APauses, TAttempt AAttempt);
  // Stops.
  ~TBackOffRetry();
  TBackOffRetry(const TBackOffRetry&) = delete;
  TBackOffRetry& operator=(const TBackOffRetry&) = delete;

  // Wakes a pause at once and joins the thread; an attempt under way is
  // finished first, and none follows. Not from inside the attempt.
  void Stop();
  // Still trying: neither succeeded nor stopped.
  bool Running() const;

 private:
  void Execute(std::stop_token AStop);

  const TBackOffPauses FPauses;
  const TAttempt FAttempt;
  mutable std::mutex FLock;
  std::condition_variable_any FWake;
  bool FDone = false;
  std::jthread FThread;
};

}  // namespace kestrum
