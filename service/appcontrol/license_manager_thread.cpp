/*
 * Runs the controlled-application monitor's loop and its rounds. Resume starts a thread whose
 * Execute alternates RunRound with a wait on FSchedule. Wake, called from any thread when a
 * program starts, moves the schedule's due time and notifies FWake, so the wait ends early. Each
 * round takes one census and checks it, either as one console scope or, on a multi-session
 * station, per session, per console-like session and for unlisted processes. It then prunes unused
 * match memos, publishes the snapshot and wakes the ping loop when running applications changed.
 */
#include "service/appcontrol/license_manager_thread.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

#include "common/logger.h"
#include "common/power_utils.h"
#include "platform/folders.h"
#include "platform/platform.h"
#include "service/appcontrol/beholder.h"
#include "service/appcontrol/process_template.h"
#include "service/sessions/user_session.h"

namespace kestrum {

// Each lambda captures the beholder by raw pointer, so every call goes to that one object. A UI
// module path the caller already set is kept.
void BindBeholder(TLicenseManagerContext& AContext, TBeholder& ABeholder) {
  TBeholder* beholder = &ABeholder;
  AContext.GetProcessList = [beholder] { return beholder->GetProcessList(); };
  AContext.ProcessTerminate = [beholder](const TProcessInfo& AProcess) { return beholder->ProcessTerminate(AProcess); };
  AContext.IsUserProcess = [beholder](const TProcessInfo& AProcess) { return beholder->IsUserProcess(AProcess); };
  AContext.VersionCacheSize = [beholder] { return beholder->GetVersionCacheSize(); };
  AContext.InteractiveUsername = [beholder] { return beholder->GetInteractiveUsername(); };
  AContext.WatchStarts = [beholder](std::function<void()> AOnStart) {
    return beholder->WatchStarts(std::move(AOnStart));
  };
  if (AContext.UIModulePath.empty()) {
    AContext.UIModulePath = beholder->ProgramFolder() + TLicenseManagerThread::kUIModuleName;
  }
}

// The required members are checked before anything else, so a monitor missing one never exists.
// FSchedule is first built from the unclamped period and gap.
TLicenseManagerThread::TLicenseManagerThread(TLicenseManagerContext AContext)
    : FContext(std::move(AContext)), FSchedule(FContext.Period, FContext.StartsGap) {
  if (!FContext.GetProcessList || !FContext.ProcessTerminate || !FContext.IsUserProcess ||
      FContext.ConsoleData == nullptr) {
    throw std::invalid_argument("TLicenseManagerThread needs a census, a kill, the user-process rule and console data");
  }
  if (FContext.UIModulePath.empty()) FContext.UIModulePath = platform::Folders::ProgramFolder() + kUIModuleName;
  FUIModuleMatch = LowerCaseForMatch(FContext.UIModulePath);
  if (!FContext.ActiveConsoleSessionId) FContext.ActiveConsoleSessionId = [] { return TPowerUtils::GetActiveSessionId(); };
  // A period of zero would spin.
  FContext.Period = std::max(FContext.Period, std::chrono::milliseconds(1));
  FContext.StartsGap = std::max(FContext.StartsGap, std::chrono::milliseconds(1));
  // The member initializer saw the values before clamping; rebuilding here makes the schedule use
  // the clamped ones.
  FSchedule = TRoundSchedule(FContext.Period, FContext.StartsGap);
}

TLicenseManagerThread::~TLicenseManagerThread() { Stop(); }

void TLicenseManagerThread::Resume() {
  // Runs once only: a running thread or a stopped monitor returns at once, so Resume after Stop
  // starts nothing. Each reported start calls Wake, which only moves the schedule.
  if (FThread.joinable() || FTerminated.load()) return;
  FThread = std::jthread([this](std::stop_token AStop) { Execute(AStop); });
  if (FContext.WatchStarts) FWatchingStarts = FContext.WatchStarts([this] { Wake(); });
}

void TLicenseManagerThread::Stop() {
  // FTerminated is set first so a later Resume does nothing. A second Stop finds the thread not
  // joinable and returns after the watch step.
  FTerminated = true;
  // Hands WatchStarts an empty function in place of the one that calls Wake.
  if (FWatchingStarts) FContext.WatchStarts({});
  FWatchingStarts = false;
  if (!FThread.joinable()) return;
  // request_stop ends both the stop-token wait and the outer loop. join then waits out a round in
  // progress, so no round runs after Stop returns.
  FThread.request_stop();
  FWake.notify_all();
  FThread.join();
}

void TLicenseManagerThread::Execute(std::stop_token AStop) {
  TLogger::Fine("License Manager has been launched");
  while (!AStop.stop_requested()) {
    {
      std::lock_guard lock(FWaitLock);
      // Runs under FWaitLock because Wake changes the same schedule from other threads.
      FSchedule.Begin(TRoundSchedule::TClock::now());
    }
    RunRound();
    std::unique_lock lock(FWaitLock);
    while (!AStop.stop_requested()) {
      // Due is read again on each pass. A Wake during the round may already have moved it, and a
      // wake-up for a moved due time loops back here to wait for the new one, or to run at once if
      // it has passed.
      const auto due = FSchedule.Due();
      if (TRoundSchedule::TClock::now() >= due) break;
      // A start brings the due time forward.
      FWake.wait_until(lock, AStop, due, [&] { return FSchedule.Due() != due; });
    }
  }
}

// The schedule changes under the lock Execute reads it with. Notifying after the lock is released
// lets the waiting loop take it at once.
void TLicenseManagerThread::Wake() {
  {
    std::lock_guard lock(FWaitLock);
    FSchedule.Started();
  }
  FWake.notify_all();
}

bool TLicenseManagerThread::RunRound() {
  // Keeps a test's RunRound and the loop's from overlapping. After a failure the round still
  // prunes and publishes, and changed keeps what the earlier scopes reported.
  std::lock_guard round(FRoundLock);
  bool changed = false;
  try {
    const std::vector<TProcessInfo> census = FContext.GetProcessList();
    ForgetSurvivorsNotIn(census);
    if (FContext.MultiSession && FContext.Sessions != nullptr) {
      RunMultiSessionRound(census, changed);
    } else {
      changed = CheckSession(census, *FContext.ConsoleData, std::nullopt, FContext.ActiveConsoleSessionId());
    }
  } catch (const std::exception& e) {
    TLogger::Throwing(std::string("Error in License Manager ") + e.what());
  } catch (...) {
    TLogger::Throwing("Error in License Manager ");
  }
  {
    std::lock_guard memoLock(FMemoLock);
    // Drops every memo no scope touched this round; the used set is then cleared for the next
    // round.
    std::erase_if(FMemos, [this](const auto& AMemo) { return FMemosUsed.count(AMemo.first) == 0; });
    FMemosUsed.clear();
  }
  try {
    PublishSnapshot();
  } catch (const std::exception& e) {
    TLogger::Throwing(std::string("Error in License Manager ") + e.what());
  }
  // Also after an error in a later scope: what changed before it is news all the same.
  if (changed) {
    TLogger::Fine("Controlled app was started/finished");
    try {
      if (FContext.WakePing) FContext.WakePing();
    } catch (const std::exception& e) {
      TLogger::Throwing(std::string("Error in License Manager ") + e.what());
    }
  }
  return changed;
}

void TLicenseManagerThread::RunMultiSessionRound(const std::vector<TProcessInfo>& ACensus, bool& AChanged) {
  std::vector<std::uint32_t> ids;
  FContext.Sessions->GetSessionIdsList(ids);
  std::map<std::uint32_t, std::vector<TProcessInfo>> groups = GroupBySession(ACensus);
  std::vector<TProcessKey> allowedAnywhere;

  std::set<std::uint32_t> consoleSeen;
  for (const std::uint32_t id : ids) {
    const TUserSessionPtr session = FContext.Sessions->GetUserSessionBySessionId(id);
    if (!session) continue;
    const std::string userText = session->Username() + "\\" + session->Hostname();
    std::vector<TProcessInfo> processes;
    if (const auto group = groups.find(id); group != groups.end()) {
      processes = std::move(group->second);
      groups.erase(group);
    }
    if (!session->Hostname().empty()) {
      TLicenseManagerData& data = session->LMData();
      // The check comes first so it runs for every session; with AChanged first, a true would skip
      // it by short-circuit.
      AChanged = CheckSession(processes, data, userText, id) || AChanged;
      std::lock_guard lists(data.FCSServerLists);
      allowedAnywhere.insert(allowedAnywhere.end(), data.FAllowedApps.begin(), data.FAllowedApps.end());
      continue;
    }
    // The server counts this session as the console; its running applications are
    // kept apart from other such sessions', so they never overwrite each other.
    TConsoleSession& state = FConsoleSessions[id];
    // operator[] creates the state on a session's first round; consoleSeen marks it live, so the
    // sweep below keeps it.
    state.UserText = userText;
    consoleSeen.insert(id);
    AChanged = CheckScope(processes, *FContext.ConsoleData, &state.Running, &state.Allowed, userText, id) || AChanged;
  }

  // What no listed session holds is checked with the console's lists, as a
  // single-session station checks every process: a program started over SSH or
  // on a text console must not escape because its session is not the station's
  // interactive one. No UI module belongs there (no session id).
  std::vector<TProcessInfo> unlisted;
  // The loop took each listed session's group out of the map. What remains is the processes of
  // session ids the list does not hold, checked as one scope with session id -1.
  for (auto& [id, processes] : groups) {
    unlisted.insert(unlisted.end(), std::make_move_iterator(processes.begin()),
                    std::make_move_iterator(processes.end()));
  }
  AChanged = CheckScope(unlisted, *FContext.ConsoleData, &FUnlisted.Running, &FUnlisted.Allowed, std::nullopt, -1) ||
             AChanged;

  // A console session that has ended takes its applications with it.
  for (auto it = FConsoleSessions.begin(); it != FConsoleSessions.end();) {
    if (consoleSeen.count(it->first) > 0) {
      ++it;
      continue;
    }
    // Diffing against an empty list reports each running id as finished, once and ascending. Each
    // gets an app_stop event under the ended session's user text.
    const std::vector<std::int32_t> finished = DiffIdLists(it->second.Running, {}).first;
    if (!finished.empty()) {
      TLogger::Fine("Finished Apps " + JoinIds(finished));
      if (FContext.AddAppEvent) {
        for (const std::int32_t appId : finished) FContext.AddAppEvent("app_stop", appId, it->second.UserText);
      }
      AChanged = true;
    }
    it = FConsoleSessions.erase(it);
  }

  // The console's report is the union of its sessions' and the unlisted processes'.
  std::vector<std::int32_t> running = FUnlisted.Running;
  std::vector<TProcessKey> allowed = FUnlisted.Allowed;
  for (const auto& [id, state] : FConsoleSessions) {
    running.insert(running.end(), state.Running.begin(), state.Running.end());
    allowed.insert(allowed.end(), state.Allowed.begin(), state.Allowed.end());
  }
  // The lists are concatenated and sorted; nothing is deduplicated.
  std::sort(running.begin(), running.end());
  allowedAnywhere.insert(allowedAnywhere.end(), allowed.begin(), allowed.end());
  std::sort(allowedAnywhere.begin(), allowedAnywhere.end());
  {
    // Written under FMemoLock because PublishSnapshot reads FAllowedAnywhere under the same lock.
    std::lock_guard memoLock(FMemoLock);
    FAllowedAnywhere = std::move(allowedAnywhere);
  }
  TLicenseManagerData& console = *FContext.ConsoleData;
  std::lock_guard lists(console.FCSServerLists);
  // Both console locks are held while the running and allowed lists are replaced together.
  std::lock_guard runningLock(console.FCSRunningApps);
  console.FRunningObservedApps = std::move(running);
  console.FAllowedApps = std::move(allowed);
}

// False when no loader was given.
bool TLicenseManagerThread::ReadSavedList() { return FContext.LoadSavedList ? FContext.LoadSavedList() : false; }

bool TLicenseManagerThread::IsCurrentUserAdmin(std::string& AUser) {
  AUser = FContext.InteractiveUsername ? FContext.InteractiveUsername() : std::string();
  // With no name function or an empty name, the result is false without asking the platform.
  if (AUser.empty()) return false;
  return platform::Current().Accounts().IsAdministrator(AUser);
}

}  // namespace kestrum
