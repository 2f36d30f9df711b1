#pragma once
// The kernel's process events (fork, exec, owner change, exit) over the process
// connector: with them a census round re-reads only the processes that changed
// since the last round instead of every process of the machine. The feed needs
// root and the machine's own pid namespace; without either it is unavailable
// and the census reads everything, as it does after the kernel dropped events.
#include <sys/types.h>

#include <unordered_set>

namespace kestrum::platform {

class TProcEvents {
 public:
  // Subscribes at once; Available() tells whether that worked.
  TProcEvents();
  ~TProcEvents();
  TProcEvents(const TProcEvents&) = delete;
  TProcEvents& operator=(const TProcEvents&) = delete;

  bool Available() const { return FSocket >= 0; }

  enum class TDrain {
    Complete,  // every change since the last drain is in the sets
    Lost,      // events were dropped (or the feed failed): read everything
  };
  // Takes every queued event without waiting: the process (thread-group) ids that
  // started, ran another program, changed their name or owner, or ended go to
  // AChanged; those that ran another program or changed owner to AReread as
  // well, since nothing kept of them holds any longer.
  TDrain Drain(std::unordered_set<pid_t>& AChanged, std::unordered_set<pid_t>& AReread);

 private:
  void Close();
  int FSocket = -1;
};

}  // namespace kestrum::platform
