#pragma once
// The kernel's process events (fork, exec, owner change, exit) over the process
// connector: with them a census round re-reads only the processes that changed
// since the last round instead of every process of the machine. The feed needs
// root and the machine's own pid namespace; without either it is unavailable
// and the census reads everything, as it does after the kernel dropped events.
//
// Whoever must learn of a program start at once (the controlled-application
// monitor) watches the starts: the feed is then read on a thread of its own as
// the events come, and what it gathered is handed over by the next drain.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

namespace kestrum::platform {

class TProcEvents {
 public:
  // The starts of a busy moment (a build) are told in one call at most this often.
  static constexpr std::chrono::milliseconds kStartsGap{10};

  // Subscribes at once; Available() tells whether that worked.
  TProcEvents();
  ~TProcEvents();
  TProcEvents(const TProcEvents&) = delete;
  TProcEvents& operator=(const TProcEvents&) = delete;

  bool Available() const { return FSocket >= 0 && !FFailed.load(); }

  enum class TDrain {
    Complete,  // every change since the last drain is in the sets
    Lost,      // events were dropped (or the feed failed): read everything
  };
  // Takes every queued event without waiting: the process (thread-group) ids that
  // started, ran another program, changed their name or owner, or ended go to
  // AChanged; those that ran another program or changed owner to AReread as
  // well, since nothing kept of them holds any longer.
  TDrain Drain(std::unordered_set<pid_t>& AChanged, std::unordered_set<pid_t>& AReread);

  // AOnStart runs on the feed's own thread after events that hold a program
  // start (an exec) of a user other than root; the starts of one moment make
  // one call. Root's are not told: nothing of root's is ever stopped, and the
  // machine's own services start programs all day. A new function
  // replaces the last; an empty one ends the calls, and no call runs after this
  // returns. False when the feed is unavailable (nothing is ever called).
  bool WatchStarts(std::function<void()> AOnStart);

 private:
  // Every queued event into the gathered sets; the processes that ran another
  // program to AStarted. Under FLock.
  void ReadQueued(std::vector<pid_t>& AStarted);
  void Gather(std::stop_token AStop);
  void Close();

  int FSocket = -1;
  std::atomic<bool> FFailed{false};
  // The gathered changes since the last drain.
  std::mutex FLock;
  std::unordered_set<pid_t> FChanged;
  std::unordered_set<pid_t> FReread;
  bool FLost = false;
  // The watcher; held while it runs.
  std::mutex FWatcherLock;
  std::function<void()> FOnStart;
  // Wakes the gathering thread to end.
  int FStopFd = -1;
  std::jthread FGatherer;
};

}  // namespace kestrum::platform
