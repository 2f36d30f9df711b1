#pragma once
// The controlled-application monitor: every few seconds it takes the census,
// stops processes of forbidden applications (with a message to their user),
// keeps the running observed applications of every scope up to date with
// "app_start" and "app_stop" events, and notices a missing UI module.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "service/appcontrol/app_control_snapshot.h"
#include "service/appcontrol/first_sighting.h"
#include "service/appcontrol/license_manager_data.h"
#include "service/appcontrol/process_info.h"
#include "service/appcontrol/round_schedule.h"

namespace kestrum {

class TBeholder;
class TUserSessionsList;

// What the monitor works with. GetProcessList, ProcessTerminate, IsUserProcess
// and ConsoleData are required; every other function may be left empty.
struct TLicenseManagerContext {
  // The census (TBeholder::GetProcessList), stopping one process (it waits for
  // the end; called outside every lock), and the rule of which processes may be stopped.
  std::function<std::vector<TProcessInfo>()> GetProcessList;
  std::function<bool(const TProcessInfo& AProcess)> ProcessTerminate;
  std::function<bool(const TProcessInfo& AProcess)> IsUserProcess;
  // The version cache's size, for the diagnostic dump.
  std::function<std::size_t()> VersionCacheSize;
  // "DOMAIN\user" of the local desktop, empty when nobody is logged on there.
  std::function<std::string()> InteractiveUsername;
  // The messenger: a message to the user of a session (by id, or by host name on
  // a multi-session station).
  std::function<void(const std::string& AText, const std::string& ATitle, std::int64_t ASessionId,
                     const std::string& AHostname)>
      ShowMessage;
  // The journal (TGuardEventsInfo::AddAppEvent).
  std::function<void(std::string_view AnEventType, std::int32_t AnAppId, std::string_view AUserText)> AddAppEvent;
  // The platform's word of program starts (IProcesses::WatchStarts): watched
  // from Resume to Stop, each start a Wake. May be left empty.
  std::function<bool(std::function<void()> AOnStart)> WatchStarts;
  // Wakes the ping loop so the server learns of a change at once.
  std::function<void()> WakePing;
  // The ping loop's kill-all flag (set on a long network outage).
  std::function<bool()> KillAll;
  // Restores the saved lists ("guard.data"; TApplicationState::ReadSavedList).
  std::function<bool()> LoadSavedList;

  // The UI module: its executable (empty: "stationdesk" in the program folder);
  // the connector's start in a session, whether a user is logged on, and the
  // report that the module has gone.
  std::string UIModulePath;
  std::function<void(std::uint32_t ASessionId)> StartApplication;
  std::function<bool()> InteractiveUserPresent;
  std::function<void()> LostUIModule;
  // Whether the UI module the connector started runs in the scope's session (a
  // negative id: the console's); empty: a process at the UI module's path in
  // the census counts.
  std::function<bool(std::int64_t ASessionId)> UIModuleRuns;

  // A multi-session station: sessions are checked one by one, remote ones with
  // their own lists, the others with the console's.
  bool MultiSession = false;
  TUserSessionsList* Sessions = nullptr;
  // The console's lists (TApplicationState::LMData()).
  TLicenseManagerData* ConsoleData = nullptr;
  // The active console session, -1 when none; empty: TPowerUtils::GetActiveSessionId.
  std::function<std::int64_t()> ActiveConsoleSessionId;

  // Receives the lists of every scope and the processes left running after each
  // round (the exec guard's view); empty: nothing is published.
  std::function<void(std::shared_ptr<const TAppControlSnapshot> ASnapshot)> PublishSnapshot;

  std::chrono::milliseconds Period{3000};
  // A program's start (Wake) brings the next round forward, but never closer
  // than this to the last one's beginning.
  std::chrono::milliseconds StartsGap{50};
};

// The census, kill and version-cache functions of a TBeholder (which must
// outlive the monitor).
void BindBeholder(TLicenseManagerContext& AContext, TBeholder& ABeholder);

class TLicenseManagerThread {
 public:
  static constexpr const char* kMessageTitle = "Kestrum System";
  static constexpr const char* kUIModuleName = "stationdesk";

  // Created suspended. Raises std::invalid_argument when a required member is missing.
  explicit TLicenseManagerThread(TLicenseManagerContext AContext);
  // Stops and joins the thread.
  ~TLicenseManagerThread();
  TLicenseManagerThread(const TLicenseManagerThread&) = delete;
  TLicenseManagerThread& operator=(const TLicenseManagerThread&) = delete;

  // Starts the loop (once); a round at once, then one every period.
  void Resume();
  // Wakes the loop from its wait and joins it; no round runs after Stop returns.
  void Stop();
  // A program has started: the next round begins as soon as the starts' gap
  // allows rather than at the end of the period. Any thread.
  void Wake();
  bool Terminated() const { return FTerminated.load(); }

  // One round over every scope; true when any scope's running applications
  // changed (the ping loop has then been woken). Never raises.
  bool RunRound();
  // Checks the processes of one scope against its lists; true when the set of
  // running observed applications changed. AUserText: "DOMAIN\user\host" of a
  // session of a multi-session station, nothing otherwise.
  bool CheckSession(const std::vector<TProcessInfo>& AProcesses, TLicenseManagerData& AData,
                    const std::optional<std::string>& AUserText, std::int64_t ASessionId);

  bool ReadSavedList();
  // The local desktop's user and whether an administrator; false with an empty
  // name when nobody is logged on there.
  bool IsCurrentUserAdmin(std::string& AUser);

  const std::string& UIModulePath() const { return FContext.UIModulePath; }

  // Helpers of the check, open for tests.
  // The ids only in APrevious (finished) and only in ANow (started), each once, ascending.
  static std::pair<std::vector<std::int32_t>, std::vector<std::int32_t>> DiffIdLists(
      std::vector<std::int32_t> APrevious, std::vector<std::int32_t> ANow);
  static std::string JoinIds(const std::vector<std::int32_t>& AIds);
  static std::map<std::uint32_t, std::vector<TProcessInfo>> GroupBySession(
      const std::vector<TProcessInfo>& AProcesses);
  // "Application "<name>" has been shut down ..." with the reason of the kill.
  static std::string ShutdownMessage(const TProcessInfo& AProcess, bool AKillAll);

 private:
  struct TPendingKill {
    TProcessInfo Process;
    std::string Text;
  };
  // What a check decided under the scope's locks; carried out after releasing them.
  struct TDecision {
    bool UIModuleFound = false;
    std::vector<std::int32_t> Previous;
    std::vector<std::int32_t> Now;
    std::vector<std::int32_t> Started;
    std::vector<std::int32_t> Finished;
    std::vector<TPendingKill> Kills;
  };
  // A session of a multi-session station without a client host name: the server
  // counts it as the console, the monitor keeps it apart by session id. The
  // processes of sessions the list does not hold (text and remote shells, a
  // session not yet added) form one more such scope.
  struct TConsoleSession {
    std::vector<std::int32_t> Running;
    std::vector<TProcessKey> Allowed;
    std::string UserText;
  };

  // Which templates a process fits depends only on its texts and the lists: a
  // round matches each distinct executable once, and later rounds reuse that
  // while the lists stay as they are.
  struct TMatch {
    TTemplateFit Fit;
    bool UIModule = false;
  };
  struct TMatchMemo {
    std::uint64_t ListsStamp = 0;
    std::unordered_map<std::string, TMatch> Matches;
  };

  void Execute(std::stop_token AStop);
  void RunMultiSessionRound(const std::vector<TProcessInfo>& ACensus, bool& AChanged);
  // The check of one scope with its running and allowed lists given apart from
  // the scope's data (the console's sessions on a multi-session station).
  bool CheckScope(const std::vector<TProcessInfo>& AProcesses, TLicenseManagerData& AData,
                  std::vector<std::int32_t>* ARunning, std::vector<TProcessKey>* AAllowed,
                  const std::optional<std::string>& AUserText, std::int64_t ASessionId);
  // Runs with both of the data's locks held.
  TDecision Decide(const std::vector<TProcessInfo>& AProcesses, const TLicenseManagerData& AData,
                   std::vector<std::int32_t>& ARunning, std::vector<TProcessKey>& AAllowed, bool AKillAll);
  void CarryOut(TDecision& ADecision, const std::vector<TProcessInfo>& AProcesses,
                const std::optional<std::string>& AUserText, std::int64_t ASessionId);
  void ForgetSurvivorsNotIn(const std::vector<TProcessInfo>& ACensus);
  // After a round: the lists of every scope (copied only when they changed) and
  // the processes left running.
  void PublishSnapshot();
  std::shared_ptr<const TScopeLists> PublishedLists(TLicenseManagerData& AData, const std::string& AHostname,
                                                    std::map<const TLicenseManagerData*,
                                                             std::shared_ptr<const TScopeLists>>& APublished,
                                                    bool& AFresh);
  TMatch Match(const TProcessInfo& AProcess, const TLicenseManagerData& AData) const;
  bool KillAllOn() const { return FContext.KillAll && FContext.KillAll(); }

  TLicenseManagerContext FContext;
  std::u32string FUIModuleMatch;  // the UI module's path as templates compare paths
  std::atomic<bool> FTerminated{false};
  bool FWatchingStarts = false;  // Resume's and Stop's
  // One round at a time (the loop, or a test calling RunRound).
  std::mutex FRoundLock;
  // Processes that outlived their kill: stopped again, but their user is told once.
  std::mutex FSurvivorsLock;
  std::set<TProcessKey> FSurvivors;
  std::map<std::uint32_t, TConsoleSession> FConsoleSessions;
  TConsoleSession FUnlisted;
  // Every process left running in any scope at the last round of a multi-session
  // station, sorted: one that moves to another scope (its session left the list,
  // or joined it) keeps its leave. Guarded by FMemoLock.
  std::vector<TProcessKey> FAllowedAnywhere;
  // By scope (its data and its running list, which tells the console's sessions
  // apart); addresses are only compared. A memo of a scope that has gone is
  // dropped after the next round (and never matches another's lists stamp).
  using TMemoKey = std::pair<const TLicenseManagerData*, const void*>;
  std::mutex FMemoLock;
  std::map<TMemoKey, TMatchMemo> FMemos;
  std::set<TMemoKey> FMemosUsed;
  // What the last snapshot held, by scope; the round's own (under FRoundLock).
  std::map<const TLicenseManagerData*, std::shared_ptr<const TScopeLists>> FPublished;
  std::uint64_t FSnapshotGeneration = 0;
  std::mutex FWaitLock;
  std::condition_variable_any FWake;
  TRoundSchedule FSchedule;  // under FWaitLock
  // Last: started by Resume once everything above exists.
  std::jthread FThread;
};

}  // namespace kestrum
