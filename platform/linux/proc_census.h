#pragma once
// The census of the machine's processes over /proc. It is taken every few
// seconds, so it is incremental: what was read of a process (path, owner,
// session) is kept under its pid, start time and executable. With the kernel's
// process events a later round reads only the processes that started, ran
// another program, changed or ended since; without them it reads the stat line
// and the executable's identity of every process and the rest only of those it
// does not know.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/linux/proc_events.h"
#include "platform/linux/proc_stat.h"
#include "platform/linux/session_id_map.h"
#include "platform/processes.h"

namespace kestrum::platform {

// Where the census finds sessions: the session a process belongs to, and the
// display session of a user, both as the system's session numbers.
struct TCensusSessions {
  std::function<std::optional<std::uint32_t>(pid_t pid)> OfProcess;
  std::function<std::optional<std::uint32_t>(uid_t uid)> DisplayOf;
};
// The session the census gives a process: its own, else (unless it is root's)
// its owner's display session, else 0 (the system's).
std::uint32_t CensusSessionOf(std::optional<std::uint32_t> AOwnSession, uid_t AUid,
                              const std::function<std::optional<std::uint32_t>(uid_t uid)>& ADisplayOf);
// logind's answers (sd-login), numbered through the map.
TCensusSessions LogindCensusSessions(std::shared_ptr<TSessionIdMap> sessionIds);
// No sessions at all: every process is the system's (0).
TCensusSessions NoCensusSessions();

class TProcCensus {
 public:
  // AUseEvents false: every round reads every process (tests of that path).
  explicit TProcCensus(TCensusSessions sessions, bool AUseEvents = true);
  ~TProcCensus();
  TProcCensus(const TProcCensus&) = delete;
  TProcCensus& operator=(const TProcCensus&) = delete;

  // Every live process in /proc's order; processes that end while they are read
  // (and those that ended and wait to be reaped) are left out. Thread safe.
  std::vector<TProcessEntry> List();
  // IProcesses::WatchStarts over the kernel's process events; false without them.
  bool WatchStarts(std::function<void()> AOnStart);

 private:
  struct TKnown {
    std::uint64_t StartTime = 0;
    // A process that runs another program keeps its pid and start time: the
    // executable (and mostly the command name) tells that it did.
    std::string Name;
    std::optional<proc::TExecutableId> Exe;
    std::string Path;
    uid_t Uid = 0;
    std::string User;
    // The process's own session; a process outside every session takes its
    // owner's display session, looked up afresh each round.
    std::optional<std::uint32_t> OwnSession;
  };

  // Reads what is kept of a process; nullopt when it ended meanwhile. Under FLock.
  std::optional<TKnown> Examine(int procFolder, pid_t pid, const proc::TProcStat& stat);
  const std::string& UserName(uid_t uid);
  // Every process of /proc read again (what is known reused); under FLock.
  void ReadAll(int procFolder);
  // Only the given processes read again; under FLock.
  void ReadChanged(int procFolder, const std::unordered_set<pid_t>& AChanged, const std::unordered_set<pid_t>& AReread);

  TCensusSessions FSessions;
  std::unique_ptr<TProcEvents> FEvents;
  // FKnown is complete as of the last drain of the events.
  bool FPrimed = false;
  std::mutex FLock;
  std::map<pid_t, TKnown> FKnown;  // by pid: /proc's own order
  std::unordered_map<uid_t, std::string> FUserNames;
};

}  // namespace kestrum::platform
