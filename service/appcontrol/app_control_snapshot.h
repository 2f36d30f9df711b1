#pragma once
// What the monitor publishes of its lists for readers that must never wait on
// its locks (the exec guard answers the kernel while a program waits to start):
// a whole snapshot, replaced whole after every round, read without a lock.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "service/appcontrol/process_info.h"
#include "service/appcontrol/process_template.h"

namespace kestrum {

// The lists of one scope; a new object whenever they change.
struct TScopeLists {
  std::uint64_t ListsStamp = 0;
  TProcessTemplateList Forbidden;
  TProcessTemplateList Observed;
  std::string Hostname;  // a remote session's client host (its messages go there); empty for the console's
};

struct TAppControlSnapshot {
  // Changes whenever any scope's lists are new or a scope came or went.
  std::uint64_t Generation = 0;
  std::shared_ptr<const TScopeLists> Console;
  // The sessions of a multi-session station with a client host: they have lists
  // of their own; every other process is the console's.
  std::map<std::uint32_t, std::shared_ptr<const TScopeLists>> Remote;
  // The processes left running at the last round in any scope, sorted.
  std::vector<TProcessKey> Leaves;

  // The scope of a process of this session; nullptr before the first round.
  const TScopeLists* ScopeOf(std::uint32_t ASessionId) const {
    const auto remote = Remote.find(ASessionId);
    return remote != Remote.end() ? remote->second.get() : Console.get();
  }
};

// One publisher (the monitor), any number of readers. A reader keeps the
// snapshot it took for as long as it needs it.
class TAppControlSnapshotHolder {
 public:
  void Publish(std::shared_ptr<const TAppControlSnapshot> ASnapshot) {
    FCurrent.store(std::move(ASnapshot));
    FVersion.fetch_add(1);
  }
  std::shared_ptr<const TAppControlSnapshot> Current() const { return FCurrent.load(); }
  // Changes with every publication: a reader that kept one reloads only then.
  std::uint64_t Version() const { return FVersion.load(); }

 private:
  std::atomic<std::shared_ptr<const TAppControlSnapshot>> FCurrent;
  std::atomic<std::uint64_t> FVersion{0};
};

}  // namespace kestrum
