#pragma once
// Follows processes through pidfds on one thread of its own (started with the
// first process followed): each follower's call runs as soon as its process has
// ended, without polling and without the process being our child.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "platform/processes.h"

namespace kestrum::platform {

class TPidfdWatch {
 public:
  TPidfdWatch();
  // Ends the thread; no call runs afterwards.
  ~TPidfdWatch();
  TPidfdWatch(const TPidfdWatch&) = delete;
  TPidfdWatch& operator=(const TPidfdWatch&) = delete;

  // See IProcesses::Follow. A process that cannot be followed (it is gone
  // already) gets its call at once, on the watch's thread.
  TFollowed Follow(pid_t pid, std::function<void()> AOnEnd);
  void Unfollow(std::uint64_t ticket);

 private:
  struct TEntry {
    int PidFd = -1;
    std::function<void()> OnEnd;
  };
  void Run();
  // Wakes the thread to look at the list again.
  void Wake();

  int FEpoll = -1;
  int FWake = -1;
  std::mutex FLock;
  std::map<std::uint64_t, TEntry> FEntries;
  std::uint64_t FNextTicket = 1;
  bool FStopping = false;
  // Held while a call runs, so that Unfollow can wait for it to finish.
  std::recursive_mutex FCalling;
  std::thread FThread;  // started under FLock
};

}  // namespace kestrum::platform
