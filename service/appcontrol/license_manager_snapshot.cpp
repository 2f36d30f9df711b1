// The monitor's publication of its lists after each round, for the exec guard,
// which must judge a program's start without waiting on the monitor's locks.
#include <algorithm>

#include "service/appcontrol/license_manager_thread.h"
#include "service/sessions/user_session.h"

namespace kestrum {

std::shared_ptr<const TScopeLists> TLicenseManagerThread::PublishedLists(
    TLicenseManagerData& AData, const std::string& AHostname,
    std::map<const TLicenseManagerData*, std::shared_ptr<const TScopeLists>>& APublished, bool& AFresh) {
  std::lock_guard lists(AData.FCSServerLists);
  const auto known = FPublished.find(&AData);
  if (known != FPublished.end() && known->second->ListsStamp == AData.FListsStamp &&
      known->second->Hostname == AHostname) {
    return APublished[&AData] = known->second;
  }
  AFresh = true;
  return APublished[&AData] = std::make_shared<const TScopeLists>(
             TScopeLists{AData.FListsStamp, AData.FForbiddenApps, AData.FObservedApps, AHostname});
}

void TLicenseManagerThread::PublishSnapshot() {
  if (!FContext.PublishSnapshot) return;
  auto snapshot = std::make_shared<TAppControlSnapshot>();
  std::map<const TLicenseManagerData*, std::shared_ptr<const TScopeLists>> published;
  bool fresh = false;
  snapshot->Console = PublishedLists(*FContext.ConsoleData, {}, published, fresh);
  if (FContext.MultiSession && FContext.Sessions != nullptr) {
    std::vector<std::uint32_t> ids;
    FContext.Sessions->GetSessionIdsList(ids);
    for (const std::uint32_t id : ids) {
      const TUserSessionPtr session = FContext.Sessions->GetUserSessionBySessionId(id);
      if (!session || session->Hostname().empty()) continue;
      snapshot->Remote[id] = PublishedLists(session->LMData(), session->Hostname(), published, fresh);
    }
    std::lock_guard memoLock(FMemoLock);
    snapshot->Leaves = FAllowedAnywhere;
  } else {
    TLicenseManagerData& console = *FContext.ConsoleData;
    std::lock_guard lists(console.FCSServerLists);
    snapshot->Leaves = console.FAllowedApps;
    std::sort(snapshot->Leaves.begin(), snapshot->Leaves.end());
  }
  // A scope that went takes its lists with it; the cache over them must go too.
  if (fresh || published.size() != FPublished.size()) ++FSnapshotGeneration;
  FPublished = std::move(published);
  snapshot->Generation = FSnapshotGeneration;
  FContext.PublishSnapshot(std::move(snapshot));
}

}  // namespace kestrum
