// The check of one scope: which processes run observed applications, which are
// stopped, and what changed since the last check. Decisions are taken under the
// scope's locks; kills, messages and events happen after releasing them, so
// the state packet never waits behind a dying process.
#include <fmt/format.h>

#include <algorithm>

#include "common/logger.h"
#include "service/appcontrol/beholder.h"
#include "service/appcontrol/first_sighting.h"
#include "service/appcontrol/license_manager_thread.h"
#include "service/appcontrol/process_template.h"

namespace kestrum {

// Both lists are copies, sorted and deduplicated before the set differences; for example previous
// {3, 1, 3} and now {1, 5} give finished {3} and started {5}.
std::pair<std::vector<std::int32_t>, std::vector<std::int32_t>> TLicenseManagerThread::DiffIdLists(
    std::vector<std::int32_t> APrevious, std::vector<std::int32_t> ANow) {
  for (auto* list : {&APrevious, &ANow}) {
    std::sort(list->begin(), list->end());
    list->erase(std::unique(list->begin(), list->end()), list->end());
  }
  std::vector<std::int32_t> finished;
  std::vector<std::int32_t> started;
  std::set_difference(APrevious.begin(), APrevious.end(), ANow.begin(), ANow.end(), std::back_inserter(finished));
  std::set_difference(ANow.begin(), ANow.end(), APrevious.begin(), APrevious.end(), std::back_inserter(started));
  return {std::move(finished), std::move(started)};
}

// For example {1, 5} becomes "1, 5"; an empty list becomes an empty string.
std::string TLicenseManagerThread::JoinIds(const std::vector<std::int32_t>& AIds) {
  return fmt::format("{}", fmt::join(AIds, ", "));
}

// The map orders sessions by ascending id, and each process is copied into its session's group.
std::map<std::uint32_t, std::vector<TProcessInfo>> TLicenseManagerThread::GroupBySession(
    const std::vector<TProcessInfo>& AProcesses) {
  std::map<std::uint32_t, std::vector<TProcessInfo>> groups;
  for (const TProcessInfo& process : AProcesses) groups[process.FSessionId].push_back(process);
  return groups;
}

// Kill-all selects the connection text, anything else the license-count text.
std::string TLicenseManagerThread::ShutdownMessage(const TProcessInfo& AProcess, bool AKillAll) {
  return fmt::format(
      "Application \"{}\" has been shut down by License Manager.\n\rError: {}.\n\rPlease contact System Administrator.",
      AProcess.GetBeautifulName(), AKillAll ? "Lost Network Connection" : "Exceeded maximum number of licenses");
}

// Passing no lists makes the check read and write the data's own running and allowed lists.
bool TLicenseManagerThread::CheckSession(const std::vector<TProcessInfo>& AProcesses, TLicenseManagerData& AData,
                                         const std::optional<std::string>& AUserText, std::int64_t ASessionId) {
  return CheckScope(AProcesses, AData, nullptr, nullptr, AUserText, ASessionId);
}

// Lists given by the caller replace the data's own for this check, yet are still read and written
// under the data's locks; the result is true when any application started or finished.
bool TLicenseManagerThread::CheckScope(const std::vector<TProcessInfo>& AProcesses, TLicenseManagerData& AData,
                                       std::vector<std::int32_t>* ARunning, std::vector<TProcessKey>* AAllowed,
                                       const std::optional<std::string>& AUserText, std::int64_t ASessionId) {
  // Kill-all is read once, before the locks, so every process of the check is judged under the
  // same setting.
  const bool killAll = KillAllOn();
  TDecision decision;
  {
    // The one lock order of these lists: server lists, then running applications.
    std::lock_guard lists(AData.FCSServerLists);
    std::lock_guard running(AData.FCSRunningApps);
    decision = Decide(AProcesses, AData, ARunning != nullptr ? *ARunning : AData.FRunningObservedApps,
                      AAllowed != nullptr ? *AAllowed : AData.FAllowedApps, killAll);
  }
  // Kills, messages and events run only after both locks are released.
  CarryOut(decision, AProcesses, AUserText, ASessionId);
  return !decision.Started.empty() || !decision.Finished.empty();
}

TLicenseManagerThread::TDecision TLicenseManagerThread::Decide(const std::vector<TProcessInfo>& AProcesses,
                                                               const TLicenseManagerData& AData,
                                                               std::vector<std::int32_t>& ARunning,
                                                               std::vector<TProcessKey>& AAllowed, bool AKillAll) {
  TLogger::Fine(fmt::format("in lists: observed {}, forbidden {}, really working {}", AData.FObservedApps.size(),
                            AData.FForbiddenApps.size(), ARunning.size()));
  TDecision decision;
  // A sorted copy for the binary searches; AAllowed itself is replaced by the kept keys at the
  // end.
  std::vector<TProcessKey> allowed = AAllowed;
  std::sort(allowed.begin(), allowed.end());

  // The memo is keyed by the data object and the running list, so each scope, and each
  // caller-supplied running list, keeps matches of its own.
  std::lock_guard memoLock(FMemoLock);
  const TMemoKey memoKey{&AData, &ARunning};
  TMatchMemo& memo = FMemos[memoKey];
  FMemosUsed.insert(memoKey);
  // A different stamp means the server lists were replaced, so every remembered match is dropped.
  if (memo.ListsStamp != AData.FListsStamp) {
    memo.Matches.clear();
    memo.ListsStamp = AData.FListsStamp;
  }
  // Only what this check uses is kept, so the memo never outgrows the station.
  std::unordered_map<std::string, TMatch> used;

  std::vector<std::int32_t> now;
  std::vector<TProcessKey> kept;
  std::string key;
  for (const TProcessInfo& process : AProcesses) {
    // Path, name and company are each closed by a NUL so "ab" + "c" and "a" + "bc" give different
    // keys; the version is appended last.
    key.clear();
    for (const std::string* text : {&process.FProcessPath, &process.FName, &process.FCompanyName}) {
      key += *text;
      key += '\0';
    }
    key += process.FVersion;
    auto found = used.find(key);
    if (found == used.end()) {
      const auto known = memo.Matches.find(key);
      // A memo hit reuses the earlier match; otherwise Match fits the templates. Either way the
      // entry lands in used, which alone becomes the next memo.
      found = used.emplace(key, known != memo.Matches.end() ? known->second : Match(process, AData)).first;
    }
    const TMatch& match = found->second;
    if (match.UIModule) decision.UIModuleFound = true;

    const TSighting sighting = JudgeSighting(
        match.Fit, AKillAll,
        // Left running at the last check: it runs on for as long as it lives.
        [&] {
          // The leave is the process key (pid and start) in this scope's sorted allowed list or in
          // FAllowedAnywhere, which must be sorted too.
          return std::binary_search(allowed.begin(), allowed.end(), process.Key()) ||
                 std::binary_search(FAllowedAnywhere.begin(), FAllowedAnywhere.end(), process.Key());
        },
        [&] { return FContext.IsUserProcess(process); });
    // Keys pushed to kept become the next check's allowed list; an uncontrolled process is kept
    // too, so a program running before it was forbidden counts as Left at the next check rather
    // than being stopped.
    switch (sighting.Verdict) {
      case TSightingVerdict::Uncontrolled:
        kept.push_back(process.Key());
        break;
      case TSightingVerdict::System:
        // The system's and this product's processes are never stopped; such a one
        // counts as left running.
        TLogger::Fine(fmt::format("Process {} of application {} is not a user's process and keeps running",
                                  process.FPId, sighting.AppId));
        [[fallthrough]];
      case TSightingVerdict::Counted:
      case TSightingVerdict::Left:
        // One id per process, so two copies of an application add it twice; DiffIdLists removes
        // duplicates, but Now and ARunning keep them.
        now.push_back(sighting.AppId);
        kept.push_back(process.Key());
        break;
      case TSightingVerdict::Stopped:
        // A stopped process is left out of kept, so it loses any leave; the kill itself happens in
        // CarryOut.
        decision.Kills.push_back({process, ShutdownMessage(process, AKillAll)});
        break;
    }
  }
  AAllowed = std::move(kept);
  memo.Matches = std::move(used);

  std::sort(now.begin(), now.end());
  // Keeps the previous running list before ARunning is overwritten below.
  decision.Previous = ARunning;
  std::tie(decision.Finished, decision.Started) = DiffIdLists(decision.Previous, now);
  decision.Now = now;
  ARunning = std::move(now);
  return decision;
}

void TLicenseManagerThread::CarryOut(TDecision& ADecision, const std::vector<TProcessInfo>& AProcesses,
                                     const std::optional<std::string>& AUserText, std::int64_t ASessionId) {
  // Without a user text the events carry an empty one.
  const std::string userText = AUserText.value_or(std::string());
  if (!ADecision.Started.empty()) TLogger::Fine("Started Apps " + JoinIds(ADecision.Started));
  if (!ADecision.Finished.empty()) TLogger::Fine("Finished Apps " + JoinIds(ADecision.Finished));
  if (FContext.AddAppEvent) {
    for (const std::int32_t id : ADecision.Started) FContext.AddAppEvent("app_start", id, userText);
    for (const std::int32_t id : ADecision.Finished) FContext.AddAppEvent("app_stop", id, userText);
  }
  const bool changed = !ADecision.Started.empty() || !ADecision.Finished.empty();
  if (changed && TLogger::IsEnabled(logFinest)) {
    TLogger::Finest("Fighting with a big thick Gluk");
    std::vector<TProcessInfo> dump = AProcesses;
    TBeholder::printProcesses(dump);
    TLogger::Finest("Previous running applications: " + JoinIds(ADecision.Previous));
    TLogger::Finest("Now running applications: " + JoinIds(ADecision.Now));
    const std::size_t cacheSize = FContext.VersionCacheSize ? FContext.VersionCacheSize() : 0;
    TLogger::Finest(fmt::format("Version cache size {}", cacheSize));
  }

  // The message goes to the host after the last "\" of the user text (none on a
  // single-session station).
  std::string hostname;
  if (AUserText) {
    // For example "A\B" gives host "B"; a text with no backslash gives an empty host.
    const std::size_t slash = AUserText->rfind('\\');
    hostname = slash == std::string::npos ? std::string() : AUserText->substr(slash + 1);
  }
  // FSurvivors holds processes whose termination failed; each is tried again at every check but
  // messaged only once.
  for (const TPendingKill& kill : ADecision.Kills) {
    const TProcessKey key = kill.Process.Key();
    bool toldBefore = false;
    {
      std::lock_guard lock(FSurvivorsLock);
      toldBefore = FSurvivors.count(key) > 0;
    }
    if (!toldBefore && FContext.ShowMessage) {
      // Where the process runs; a process outside every session is addressed to the scope's.
      const std::int64_t session = kill.Process.FSessionId != 0 ? kill.Process.FSessionId : ASessionId;
      FContext.ShowMessage(kill.Text, kMessageTitle, session, hostname);
    }
    const bool ended = FContext.ProcessTerminate(kill.Process);
    // The lock is taken again only after ProcessTerminate, so terminating never runs under it.
    std::lock_guard lock(FSurvivorsLock);
    if (ended) {
      FSurvivors.erase(key);
    } else {
      FSurvivors.insert(key);
    }
  }

  // The UIModuleRuns callback, when set, overrides what the process list showed.
  const bool found = FContext.UIModuleRuns ? FContext.UIModuleRuns(ASessionId) : ADecision.UIModuleFound;
  if (FContext.MultiSession) {
    // On a multi-session station a missing UI module is started in that session, but not once
    // terminated and not for a negative session id.
    if (!found && !Terminated() && FContext.StartApplication && ASessionId >= 0) {
      FContext.StartApplication(static_cast<std::uint32_t>(ASessionId));
    }
  } else if (!found && !Terminated() && FContext.InteractiveUserPresent &&
             FContext.InteractiveUserPresent()) {
    TLogger::Info("Not found UI Module??");
    // On a single-session station a missing UI module is only reported, and only while an
    // interactive user is present.
    if (FContext.LostUIModule) FContext.LostUIModule();
  }
}

TLicenseManagerThread::TMatch TLicenseManagerThread::Match(const TProcessInfo& AProcess,
                                                           const TLicenseManagerData& AData) const {
  // The match text is built from the path and the census's company, name and version.
  const TProcessMatchText text =
      TProcessMatchText::From(AProcess.FProcessPath, {AProcess.FCompanyName, AProcess.FName, AProcess.FVersion});
  TMatch match;
  match.Fit = FitTemplates(text, AData.FForbiddenApps, AData.FObservedApps);
  match.UIModule = text.Path == FUIModuleMatch;
  return match;
}

// Keeps only survivors still present in the census; as keys include the start, a new process on a
// reused pid is messaged again.
void TLicenseManagerThread::ForgetSurvivorsNotIn(const std::vector<TProcessInfo>& ACensus) {
  std::lock_guard lock(FSurvivorsLock);
  if (FSurvivors.empty()) return;
  std::set<TProcessKey> present;
  for (const TProcessInfo& process : ACensus) {
    if (FSurvivors.count(process.Key()) > 0) present.insert(process.Key());
  }
  FSurvivors = std::move(present);
}

}  // namespace kestrum
