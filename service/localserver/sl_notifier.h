#pragma once
// The countdown notifier of a session limit in a user's session: after a delay
// the program "slnotifier" starts there as the session's user with the seconds
// left at its start, and shows them counting down until this object goes.
//
// The program gets the reading end of a pipe whose writing end this object
// holds (platform::THangUpPipe): releasing the object closes it, and so does
// the end of the service, however it ends; the program closes its window at
// the hang-up. A notifier released during its delay starts nothing.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "platform/hang_up_pipe.h"

namespace kestrum {

class TSLNotifier {
 public:
  // ASessionLength: the seconds of session left now; ADelay: seconds to wait
  // before the start (the program then shows ASessionLength - ADelay).
  // AProgram: the notifier program's full path.
  TSLNotifier(std::int64_t ASessionLength, int ADelay, std::uint32_t ASessionId, std::string AProgram);
  // Wakes the delay, waits for a start in progress, and closes the pipe.
  ~TSLNotifier();
  TSLNotifier(const TSLNotifier&) = delete;
  TSLNotifier& operator=(const TSLNotifier&) = delete;

  // The program's pid once it started (0 before, or when it could not start).
  int Pid() const;
  // Waits up to ATimeout for the start to be done or given up (tests).
  bool WaitStarted(std::chrono::milliseconds ATimeout) const;

 private:
  void Execute(std::stop_token AStop);

  const std::int64_t FSessionLength;
  const int FDelay;
  const std::uint32_t FSessionId;
  const std::string FProgram;
  std::unique_ptr<platform::THangUpPipe> FPipe;  // set by the thread before it ends
  mutable std::mutex FLock;
  mutable std::condition_variable FChanged;
  bool FDone = false;
  int FPid = 0;
  std::jthread FThread;  // last: stopped and joined first
};

}  // namespace kestrum
