#pragma once
// The controlled-application lists of one scope (the console, or one remote
// session of a multi-session station): what the server forbids, what it
// observes, and what was running at the monitor's last check.
#include <cstdint>
#include <mutex>
#include <vector>

#include "service/appcontrol/process_info.h"
#include "service/appcontrol/process_template.h"

namespace kestrum {

class TLicenseManagerData {
 public:
  TLicenseManagerData();
  TLicenseManagerData(const TLicenseManagerData&) = delete;
  TLicenseManagerData& operator=(const TLicenseManagerData&) = delete;

  // Lock order, always: FCSServerLists, then FCSRunningApps.
  std::mutex FCSRunningApps;  // guards FRunningObservedApps
  std::mutex FCSServerLists;  // guards FForbiddenApps, FObservedApps and FAllowedApps

  TProcessTemplateList FForbiddenApps;
  TProcessTemplateList FObservedApps;
  std::vector<std::int32_t> FRunningObservedApps;  // application ids running at the last check
  // Processes left running at the last check, by pid and start: a pid reused by a
  // newly started process does not inherit the leave to run.
  std::vector<TProcessKey> FAllowedApps;
  // Changes with every replacement of the server lists, and differs between any
  // two objects: what was matched against one set of lists is never taken for
  // another's. Guarded by FCSServerLists.
  std::uint64_t FListsStamp = 0;

  // A new session's start: the observed list is a copy of the catalogue (whose
  // owner keeps it from changing meanwhile), nothing forbidden, nothing running.
  // Takes this object's locks.
  void InitFromAppState(const TProcessTemplateList& AAppCache);
  // A new session's start from another scope's current lists: copies of its
  // forbidden and observed templates (taken under its server-lists lock); nothing
  // running or allowed yet. Takes this object's locks after releasing the source's.
  void InitFrom(TLicenseManagerData& ASource);

  // Who replaces FForbiddenApps or FObservedApps directly calls this too (holding
  // the server-lists lock); the functions below do it themselves.
  void ListsChanged();

  // Replaces both server lists under the server-lists lock.
  void SetServerLists(TProcessTemplateList AForbidden, TProcessTemplateList AObserved);
  // Copies taken under the matching lock.
  TProcessTemplateList ForbiddenApps();
  TProcessTemplateList ObservedApps();
  std::vector<std::int32_t> RunningObservedApps();
  void SetRunningObservedApps(std::vector<std::int32_t> AIds);
};

}  // namespace kestrum
