/*
 * Holds one scope's server lists and running ids behind two mutexes and stamps every replacement
 * of the lists from one process-wide counter. Stamps therefore differ between all objects, so a
 * memo keyed by stamp never matches lists it was not built from. Each init clears the allowed and
 * running lists along with the lists.
 */
#include "service/appcontrol/license_manager_data.h"

#include <atomic>

namespace kestrum {

namespace {
// Pre-increment makes the first stamp 1, so the header's default 0 is never a live stamp.
std::atomic<std::uint64_t> gLastListsStamp{0};
}  // namespace

TLicenseManagerData::TLicenseManagerData() : FListsStamp(++gLastListsStamp) {}

void TLicenseManagerData::ListsChanged() { FListsStamp = ++gLastListsStamp; }

void TLicenseManagerData::InitFromAppState(const TProcessTemplateList& AAppCache) {
  TProcessTemplateList observed = AAppCache;
  // The copy is made before locking; scoped_lock takes both mutexes without deadlock.
  std::scoped_lock lock(FCSServerLists, FCSRunningApps);
  FForbiddenApps.clear();
  FObservedApps = std::move(observed);
  ListsChanged();
  FAllowedApps.clear();
  FRunningObservedApps.clear();
}

void TLicenseManagerData::InitFrom(TLicenseManagerData& ASource) {
  // Copying from itself would only clear its own allowed and running lists.
  if (&ASource == this) return;
  TProcessTemplateList forbidden;
  TProcessTemplateList observed;
  {
    std::lock_guard lock(ASource.FCSServerLists);
    forbidden = ASource.FForbiddenApps;
    observed = ASource.FObservedApps;
  }
  // Never both objects' locks at once: two scopes copying from each other would
  // otherwise take them in opposite orders.
  std::scoped_lock lock(FCSServerLists, FCSRunningApps);
  FForbiddenApps = std::move(forbidden);
  FObservedApps = std::move(observed);
  ListsChanged();
  FAllowedApps.clear();
  FRunningObservedApps.clear();
}

void TLicenseManagerData::SetServerLists(TProcessTemplateList AForbidden, TProcessTemplateList AObserved) {
  std::lock_guard lock(FCSServerLists);
  FForbiddenApps = std::move(AForbidden);
  FObservedApps = std::move(AObserved);
  ListsChanged();
}

TProcessTemplateList TLicenseManagerData::ForbiddenApps() {
  std::lock_guard lock(FCSServerLists);
  return FForbiddenApps;
}

TProcessTemplateList TLicenseManagerData::ObservedApps() {
  std::lock_guard lock(FCSServerLists);
  return FObservedApps;
}

std::vector<std::int32_t> TLicenseManagerData::RunningObservedApps() {
  std::lock_guard lock(FCSRunningApps);
  return FRunningObservedApps;
}

void TLicenseManagerData::SetRunningObservedApps(std::vector<std::int32_t> AIds) {
  std::lock_guard lock(FCSRunningApps);
  FRunningObservedApps = std::move(AIds);
}

}  // namespace kestrum
