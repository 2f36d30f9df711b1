#pragma once
// Processes: the census, kills, and starting a program in a session as its user.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/types.h"

namespace kestrum::platform {

struct TProcessEntry {
  int Pid = 0;
  std::uint64_t StartTime = 0;   // the kernel's start time, with the pid a unique key
  std::int64_t StartTimeUnix = 0;  // the start as seconds since 1970 (UTC); 0 when unknown
  std::uint32_t SessionId = 0;   // 0: outside every user session (the system's)
  std::uint32_t Uid = 0;         // the owner
  std::string User;              // the owner's account name
  std::string Path;              // the executable's full path; empty when unreadable
  // The file the process runs (device and inode; 0 when unreadable). An exec
  // keeps the pid and the start but changes these, so pid, start and these say
  // which program a process runs; a file replaced on disk (a package upgrade)
  // keeps them for the processes that still run it.
  std::uint64_t ExeDevice = 0;
  std::uint64_t ExeInode = 0;
};

struct TLaunchRequest {
  std::string Program;                 // full path
  std::vector<std::string> Arguments;  // an argument vector, never a shell line
  // Run in this session, as its user, with the session's display environment
  // (whitelisted); nullopt: as the caller, with the caller's environment.
  std::optional<std::uint32_t> SessionId;
  // Bytes the child reads from descriptor 3: a pipe the launcher fills and closes
  // (the link key). Never on the command line or in the environment.
  std::optional<TBytes> SecretInput;
  // Files created when missing and handed to the user the program runs as, before
  // it starts (its log file).
  std::vector<std::string> UserFiles;
  // Out of the kernel's reach when memory runs out (the lock screen): set
  // before the privileges are dropped, so the user cannot undo it.
  bool ShieldFromMemoryKiller = false;
  // A window program: in a session that has no display yet it is not started
  // (SessionNotReady), so that it does not fail once per attempt until it has.
  bool NeedsDisplay = false;
  // Run as this system account rather than as the session's user, out of the
  // user's reach (the lock screen): the account gets the session's X display
  // from the session's own X server (never from the user's environment) and an
  // authority of its own in RuntimeFolder. Empty: as the session's user. A
  // session whose display is not X11 runs it as its user all the same.
  std::string Account;
  // The program's runtime folder (its XDG_RUNTIME_DIR and HOME), created for the
  // account and given to it; with Account only.
  std::string RuntimeFolder;
  // A descriptor the program finds on descriptor 4 (StationDesk's listening
  // socket, the reading end of a THangUpPipe); the caller keeps its own copy.
  // -1: none.
  int ListeningSocket = -1;
  // Variables ("NAME=value") added to the environment of a program started in a
  // session (what the service tells it at start).
  std::vector<std::string> Environment;
};

// What a program run to its end printed (a helper program's answer).
struct TCapturedRun {
  bool Finished = false;  // it ended by itself within the time
  int ExitCode = -1;      // its exit code; -1 when it did not exit normally
  std::string Output;
  std::string Errors;
};
inline constexpr std::size_t kMaxCapturedOutput = 64 * 1024;

// A process followed until it ends.
struct TFollowed {
  std::uint64_t Ticket = 0;      // for Unfollow
  std::uint64_t StartTime = 0;   // the kernel's start time, for Kill
};

class IProcesses {
 public:
  virtual ~IProcesses() = default;
  // Every process of the machine, in the system's order.
  virtual std::vector<TProcessEntry> List() = 0;
  // Kills the process if it is still the one of that start time, then waits up to
  // waitMs for it to end. True when it was killed and has ended within the wait.
  virtual bool Kill(int pid, std::uint64_t startTime, int waitMs) = 0;
  // The new process's pid; raises PlatformError when it cannot be started
  // (SessionNotReady when it needs a display the session does not have yet).
  virtual int Launch(const TLaunchRequest& request) = 0;
  // This process's own pid.
  virtual int CurrentPid() = 0;
  // Runs the program as the request says (session, user, environment; no
  // secret, socket or account) to its end and collects its output; killed
  // after ATimeout or when AStop is requested. Raises PlatformError when it
  // cannot be started.
  virtual TCapturedRun RunCaptured(const TLaunchRequest& request, std::chrono::milliseconds ATimeout,
                                   std::stop_token AStop) = 0;
  // Follows a process this backend started (the pid Launch gave): AOnEnd runs
  // once, on a thread of the backend's, as soon as it has ended (at once when it
  // has already). It must not call Follow or Unfollow itself.
  virtual TFollowed Follow(int pid, std::function<void()> AOnEnd) = 0;
  // No call of that ticket's AOnEnd runs after this returns (unless from the
  // calling thread itself).
  virtual void Unfollow(std::uint64_t ticket) = 0;
  // AOnStart runs, on a thread of the backend's, soon after a program of a user
  // other than root starts on the machine (the starts of one moment may make
  // one call; root's programs are never stopped), so that the
  // controlled-application monitor need not wait for its next round. A new
  // function replaces the last; an empty one ends the calls, and no call runs
  // after that returns. False when this backend cannot tell (nothing is called).
  virtual bool WatchStarts(std::function<void()> /*AOnStart*/) { return false; }
};

}  // namespace kestrum::platform
