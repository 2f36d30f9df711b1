#pragma once
// Processes over /proc, pidfds and fork/exec; programs started in a session run
// as its user with a whitelisted environment taken from that session.
#include <string>
#include <vector>

#include "platform/linux/pidfd_watch.h"
#include "platform/linux/proc_census.h"
#include "platform/linux/process_launcher.h"
#include "platform/linux/x_server_lookup.h"
#include "platform/processes.h"
#include "platform/sessions.h"

namespace kestrum::platform {

class TLinuxProcesses : public IProcesses {
 public:
  // censusSessions: the sessions of processes in the census; sessions: the
  // sessions' users and environments for starting programs in them.
  TLinuxProcesses(TCensusSessions censusSessions, ITerminalServices& sessions);

  std::vector<TProcessEntry> List() override;
  bool Kill(int pid, std::uint64_t startTime, int waitMs) override;
  int Launch(const TLaunchRequest& request) override;
  int CurrentPid() override;
  TCapturedRun RunCaptured(const TLaunchRequest& request, std::chrono::milliseconds ATimeout,
                           std::stop_token AStop) override;
  TFollowed Follow(int pid, std::function<void()> AOnEnd) override;
  void Unfollow(std::uint64_t ticket) override;
  bool WatchStarts(std::function<void()> AOnStart) override { return FCensus.WatchStarts(std::move(AOnStart)); }

 private:
  TLaunchPlan PlanFor(const TLaunchRequest& request);
  // A program run as its own account on the session's X display.
  TLaunchPlan AccountPlan(TLaunchPlan plan, const TLaunchRequest& request, const TSessionInfo& session,
                          const std::string& prefix);
  // The environment of a program started in the session as that user.
  std::vector<std::string> SessionEnvironment(const TSessionInfo& session, const TLaunchUser& user);

  TProcCensus FCensus;
  ITerminalServices& FSessions;
  TPidfdWatch FWatch;
  TXServerLookup FXServers;
};

}  // namespace kestrum::platform
