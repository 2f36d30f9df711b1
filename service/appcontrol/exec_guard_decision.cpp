/*
 * Decides whether a program may start by running the same first-sighting rule as the monitor over
 * the lists last published. Judge works on the answering thread: it re-reads the published
 * snapshot only when its version moves, works out the attempt's scope, clears its cache when the
 * generation or kill-all changes, takes what the worker learned without ever waiting, and answers
 * from the cache or with Later. Decide works on the worker: it reads the file's version data, fits
 * the templates, answers, and queues the result for Judge. Both turn a known fit into an answer
 * through Verdict.
 */
#include "service/appcontrol/exec_guard_decision.h"

#include <algorithm>
#include <stdexcept>

#include "service/appcontrol/license_manager_thread.h"
#include "service/appcontrol/process_template.h"

namespace kestrum {

using platform::TExecAnswer;
using platform::TExecAttempt;
using platform::TExecVerdict;

// Starts from the path's hash and mixes in each other key field by xor with a constant and shifts
// of the running hash, so keys differing only in device, inode or change time still spread apart.
std::size_t TExecGuardDecision::TKeyHash::operator()(const TKey& AKey) const {
  std::size_t hash = std::hash<std::string>()(AKey.Path);
  const auto mix = [&hash](std::uint64_t AValue) {
    hash ^= std::hash<std::uint64_t>()(AValue) + 0x9e3779b97f4a7c15ull + (hash << 6) + (hash >> 2);
  };
  // The scope is hashed by address, matching operator== on the pointer, so an entry learned for
  // one session's lists never answers another's.
  mix(reinterpret_cast<std::uintptr_t>(AKey.Scope));
  mix(AKey.Device);
  mix(AKey.Inode);
  mix(static_cast<std::uint64_t>(AKey.ChangeTime));
  return hash;
}

// The limit bounds both FCache and the FLearned hand-over; each is emptied whole when it reaches
// it, not trimmed entry by entry.
TExecGuardDecision::TExecGuardDecision(TExecGuardDecisionContext AContext) : FContext(std::move(AContext)) {
  if (!FContext.IsUserProcess) throw std::invalid_argument("TExecGuardDecision needs the user-process rule");
  FContext.CacheLimit = std::max<std::size_t>(FContext.CacheLimit, 1);
}

// Returns nothing, and so the default answer, for a process outside the user-process rule, before
// any snapshot, for a session without lists, or when nothing can be stopped; for example, with
// kill-all off and an empty forbidden list, observed programs are only counted, so there is
// nothing to judge.
std::optional<TExecGuardDecision::TScope> TExecGuardDecision::ScopeOf(
    const TExecAttempt& AnAttempt, std::shared_ptr<const TAppControlSnapshot> ASnapshot) const {
  // The process as the census would show it once the program runs.
  TProcessInfo process;
  process.FPId = static_cast<std::uint32_t>(AnAttempt.Pid);
  process.FUid = AnAttempt.Uid;
  process.FSessionId = AnAttempt.SessionId;
  process.FStartKey = AnAttempt.Start;
  process.FProcessPath = NormalizeProcessPath(AnAttempt.Path, {});
  process.FExeDevice = AnAttempt.Device;
  process.FExeInode = AnAttempt.Inode;
  // This is the only place the user-process rule is asked, which is why Verdict hands
  // JudgeSighting a rule that always says yes.
  if (!FContext.IsUserProcess(process)) return std::nullopt;
  if (!ASnapshot) return std::nullopt;
  const TScopeLists* lists = ASnapshot->ScopeOf(AnAttempt.SessionId);
  if (lists == nullptr) return std::nullopt;
  // An empty KillAll callback counts as off.
  const bool killAll = FContext.KillAll && FContext.KillAll();
  if (lists->Forbidden.empty() && (!killAll || lists->Observed.empty())) return std::nullopt;
  return TScope{std::move(ASnapshot), lists, killAll};
}

TExecGuardDecision::TKey TExecGuardDecision::KeyOf(const TScope& AScope, const TExecAttempt& AnAttempt) {
  return {AScope.Lists, AnAttempt.Path, AnAttempt.Device, AnAttempt.Inode, AnAttempt.ChangeTime};
}

TExecAnswer TExecGuardDecision::Verdict(const TScope& AScope, const TExecAttempt& AnAttempt,
                                        const TKnown& AKnown) const {
  // A leave holds only when the process already runs this same file (same device and inode); its
  // key is then looked up by binary search, so Snapshot->Leaves must be sorted in TProcessKey
  // order.
  const TSighting sighting = JudgeSighting(
      AKnown.Fit, AScope.KillAll,
      [&] {
        // A process that runs the file again keeps the leave it has for running it.
        if (AnAttempt.RunningDevice != AnAttempt.Device || AnAttempt.RunningInode != AnAttempt.Inode) return false;
        const TProcessKey key{static_cast<std::uint32_t>(AnAttempt.Pid), AnAttempt.Start, AnAttempt.RunningDevice,
                              AnAttempt.RunningInode};
        const std::vector<TProcessKey>& leaves = AScope.Snapshot->Leaves;
        return std::binary_search(leaves.begin(), leaves.end(), key);
      },
      // Whose process it is was asked before any list was looked at.
      [] { return true; });
  // Uncontrolled, Counted and Left all get the same default answer as an attempt out of scope;
  // only Stopped is refused.
  if (sighting.Verdict != TSightingVerdict::Stopped) return {};
  TProcessInfo program;
  program.FProcessPath = NormalizeProcessPath(AnAttempt.Path, {});
  // The version description stands in as the program's name, so the message names it as the census
  // would.
  program.FName = AKnown.Description;
  return {TExecVerdict::Deny, TLicenseManagerThread::ShutdownMessage(program, AScope.KillAll)};
}

// The cache holds for one generation and one kill-all state: turning kill-all on makes observed
// programs stoppable, so a cached fit would answer differently.
void TExecGuardDecision::Refresh(const TScope& AScope) {
  if (AScope.Snapshot->Generation == FCacheGeneration && AScope.KillAll == FCacheKillAll) return;
  FCache.clear();
  FCacheGeneration = AScope.Snapshot->Generation;
  FCacheKillAll = AScope.KillAll;
}

// A failed try_to_lock or an empty hand-over returns at once; anything left is taken at a later
// attempt.
void TExecGuardDecision::TakeLearned() {
  std::vector<TLearned> learned;
  {
    // Never waits: what the worker is handing over right now is taken next time.
    std::unique_lock lock(FLearnedLock, std::try_to_lock);
    if (!lock.owns_lock() || FLearned.empty()) return;
    learned.swap(FLearned);
  }
  for (TLearned& item : learned) {
    // Entries decided over another generation's lists are dropped, since Refresh has already
    // started the cache anew for the current one.
    if (item.Generation != FCacheGeneration) continue;
    if (FCache.size() >= FContext.CacheLimit) FCache.clear();
    FCache.insert_or_assign(std::move(item.Key), std::move(item.Known));
  }
}

TExecAnswer TExecGuardDecision::Judge(const TExecAttempt& AnAttempt) {
  // FSeenVersion starts at all ones, so the first attempt always fetches; afterwards the shared
  // pointer is copied only when Publish has moved the version.
  if (const std::uint64_t version = FSnapshots.Version(); version != FSeenVersion) {
    FSeenVersion = version;
    FSnapshot = FSnapshots.Current();
  }
  const std::optional<TScope> scope = ScopeOf(AnAttempt, FSnapshot);
  if (!scope) return {};
  // Refresh comes first so learned entries are checked against the current generation and are not
  // cleared right after being taken.
  Refresh(*scope);
  TakeLearned();
  const auto known = FCache.find(KeyOf(*scope, AnAttempt));
  // A file not yet in the cache is left to Decide on the worker.
  if (known == FCache.end()) return {TExecVerdict::Later, {}};
  return Verdict(*scope, AnAttempt, known->second);
}

TExecAnswer TExecGuardDecision::Decide(const TExecAttempt& AnAttempt) {
  // The worker reads the holder itself; FSnapshot belongs to Judge's thread.
  const std::optional<TScope> scope = ScopeOf(AnAttempt, FSnapshots.Current());
  if (!scope) return {};
  const std::string path = NormalizeProcessPath(AnAttempt.Path, {});
  const platform::TVersionData version = FContext.VersionData ? FContext.VersionData(path) : platform::TVersionData{};
  TKnown known;
  known.Fit = FitTemplates(TProcessMatchText::From(path, version), scope->Lists->Forbidden, scope->Lists->Observed);
  known.Description = version.Description;
  {
    std::lock_guard lock(FLearnedLock);
    // Judge takes them at its next attempt; a flood it has not taken yet is dropped.
    if (FLearned.size() >= FContext.CacheLimit) FLearned.clear();
    // The generation goes along so Judge can drop the entry if its cache has moved to other lists
    // meanwhile.
    FLearned.push_back({scope->Snapshot->Generation, KeyOf(*scope, AnAttempt), known});
  }
  return Verdict(*scope, AnAttempt, known);
}

}  // namespace kestrum
