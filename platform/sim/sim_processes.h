#pragma once
// The simulated station's processes (sim/processes.json) and their version data.
// Programs the service starts are started for real when they exist, and then
// appear in the census as well, also to a service started again over the same
// root while they run.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/accounts.h"
#include "platform/folders.h"
#include "platform/linux/pidfd_watch.h"
#include "platform/linux/process_launcher.h"
#include "platform/linux/proc_census.h"
#include "platform/processes.h"
#include "platform/sessions.h"
#include "platform/sim/sim_files.h"
#include "platform/version_info.h"

namespace kestrum::platform::sim {

struct TSimProcess {
  int Pid = 0;
  std::uint64_t Start = 0;  // "start"
  std::uint32_t Session = 0;
  std::string User;
  std::string Path;
  TVersionData Version;  // "company", "description", "version"
};

// Entries without a usable pid are reported and left out.
std::vector<TSimProcess> ParseProcesses(const json& value, const std::string& source);

using TProcessFile = TJsonFile<std::vector<TSimProcess>>;
std::unique_ptr<TProcessFile> MakeProcessFile(const Folders& folders);

class TSimProcesses : public IProcesses {
 public:
  // ASessions: the sessions whose programs it starts (their displays).
  TSimProcesses(const Folders& folders, TProcessFile& processes, IAccounts& accounts, ITerminalServices& sessions);

  // The file's processes, then the live ones this backend started.
  std::vector<TProcessEntry> List() override;
  // A listed process: recorded as {"action":"kill","pid":N} and taken out of the
  // file; a started one: killed for real; anything else: false.
  bool Kill(int pid, std::uint64_t startTime, int waitMs) override;
  // Recorded as {"action":"launch",...}; an executable file is then started for
  // real as the caller (in a session: with XDG_RUNTIME_DIR set to the session's
  // runtime folder, or to the request's own runtime folder, which it creates,
  // and DISPLAY set to the session's "display" when it names one; the account
  // is not changed), anything else gets a pid that no process has.
  int Launch(const TLaunchRequest& request) override;
  int CurrentPid() override;
  TCapturedRun RunCaptured(const TLaunchRequest& request, std::chrono::milliseconds ATimeout,
                           std::stop_token AStop) override;
  // A program it started for real is followed through its pidfd; a listed or
  // made-up process never ends.
  TFollowed Follow(int pid, std::function<void()> AOnEnd) override;
  void Unfollow(std::uint64_t ticket) override;
  // Told of the programs this backend starts for real, on the thread that
  // started them (the machine's other programs are not the simulated station's).
  bool WatchStarts(std::function<void()> AOnStart) override;

 private:
  // sim/started.jsonl: each program started for real, read back by the next
  // backend over the same root.
  std::string StartedFile() const;
  void LoadStarted();

  struct TStarted {
    pid_t Pid = 0;
    std::uint64_t StartTime = 0;
    std::uint32_t Session = 0;
  };

  // Takes the entry out of processes.json; false when it is not there.
  bool RemoveListed(int pid, std::uint64_t startTime);
  // The program as the caller, with a session's runtime folder and display.
  TLaunchPlan SessionPlan(const TLaunchRequest& request);

  const Folders& FFolders;
  TProcessFile& FProcesses;
  IAccounts& FAccounts;
  ITerminalServices& FSessions;
  TProcCensus FCensus;
  std::mutex FLock;
  std::vector<TStarted> FStarted;
  int FNextFakePid = 900000;
  TPidfdWatch FWatch;
  std::mutex FWatcherLock;
  std::function<void()> FOnStart;
};

class TSimVersionInfo : public IVersionInfo {
 public:
  explicit TSimVersionInfo(TProcessFile& processes) : FProcesses(processes) {}
  // The data of the first entry of processes.json with that path.
  TVersionData Lookup(std::string_view path) override;

 private:
  TProcessFile& FProcesses;
};

}  // namespace kestrum::platform::sim
