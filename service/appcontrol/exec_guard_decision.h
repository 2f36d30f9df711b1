#pragma once
// Whether a program may start, decided by the monitor's rule for a first
// sighting over the lists the monitor last published. Judge runs on the thread
// that answers the kernel while the program waits: it takes no lock another
// thread holds for long, reads no version data and answers from its cache or
// not at all (Later). Decide runs on the guard's worker, reads the version data
// and teaches the cache. The cache is the answering thread's own: what the
// worker learns reaches it through a hand-over it only ever tries to take.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/exec_guard.h"
#include "platform/version_info.h"
#include "service/appcontrol/app_control_snapshot.h"
#include "service/appcontrol/first_sighting.h"
#include "service/appcontrol/process_info.h"

namespace kestrum {

struct TExecGuardDecisionContext {
  // The rule of which processes may be stopped (TBeholder::IsUserProcess); required.
  std::function<bool(const TProcessInfo& AProcess)> IsUserProcess;
  // The ping loop's kill-all flag; empty: never on.
  std::function<bool()> KillAll;
  // The version data of a file, its texts filtered as the census filters them;
  // called by the worker only. Empty: none.
  std::function<platform::TVersionData(const std::string& APath)> VersionData;
  // Entries kept before the cache starts anew.
  std::size_t CacheLimit = 4096;
};

class TExecGuardDecision {
 public:
  // Raises std::invalid_argument without IsUserProcess.
  explicit TExecGuardDecision(TExecGuardDecisionContext AContext);

  // The monitor's lists after its round (any thread).
  void Publish(std::shared_ptr<const TAppControlSnapshot> ASnapshot) { FSnapshots.Publish(std::move(ASnapshot)); }
  std::shared_ptr<const TAppControlSnapshot> Snapshot() const { return FSnapshots.Current(); }

  // Allow or Deny from what is known, else Later. Its own thread only.
  platform::TExecAnswer Judge(const platform::TExecAttempt& AnAttempt);
  // Allow or Deny; reads the version data. The worker's thread only.
  platform::TExecAnswer Decide(const platform::TExecAttempt& AnAttempt);

  // The entries Judge can answer from (Judge's thread).
  std::size_t CacheSize() const { return FCache.size(); }

 private:
  struct TKey {
    const TScopeLists* Scope = nullptr;
    std::string Path;
    std::uint64_t Device = 0;
    std::uint64_t Inode = 0;
    std::int64_t ChangeTime = 0;
    bool operator==(const TKey&) const = default;
  };
  struct TKeyHash {
    std::size_t operator()(const TKey& AKey) const;
  };
  struct TKnown {
    TTemplateFit Fit;
    std::string Description;  // for the message's name of the program
  };
  struct TLearned {
    std::uint64_t Generation = 0;
    TKey Key;
    TKnown Known;
  };
  // What an attempt is judged in: nothing when it is allowed before any list is
  // looked at (not a user's process, no lists yet, a scope that forbids nothing).
  struct TScope {
    std::shared_ptr<const TAppControlSnapshot> Snapshot;
    const TScopeLists* Lists = nullptr;
    bool KillAll = false;
  };

  std::optional<TScope> ScopeOf(const platform::TExecAttempt& AnAttempt,
                                std::shared_ptr<const TAppControlSnapshot> ASnapshot) const;
  platform::TExecAnswer Verdict(const TScope& AScope, const platform::TExecAttempt& AnAttempt,
                                const TKnown& AKnown) const;
  static TKey KeyOf(const TScope& AScope, const platform::TExecAttempt& AnAttempt);
  // Judge's side: what the worker handed over, and the cache started anew when
  // the lists or kill-all changed.
  void TakeLearned();
  void Refresh(const TScope& AScope);

  TExecGuardDecisionContext FContext;
  TAppControlSnapshotHolder FSnapshots;
  // Judge's own.
  std::uint64_t FSeenVersion = ~0ull;
  std::shared_ptr<const TAppControlSnapshot> FSnapshot;
  std::uint64_t FCacheGeneration = 0;
  bool FCacheKillAll = false;
  std::unordered_map<TKey, TKnown, TKeyHash> FCache;
  // From the worker to Judge.
  std::mutex FLearnedLock;
  std::vector<TLearned> FLearned;
};

}  // namespace kestrum
