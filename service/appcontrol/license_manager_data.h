#pragma once
// The controlled-application lists of one scope (the console, or one remote
// session of a multi-session station): what the server forbids, what it
// observes, and what was running at the monitor's last check.
#include <cstdint>
#include <mutex>
#include <vector>

#include "service/appcontrol/process_template.h"

namespace kestrum {

class TLicenseManagerData {
 public:
  TLicenseManagerData() = default;
  TLicenseManagerData(const TLicenseManagerData&) = delete;
  TLicenseManagerData& operator=(const TLicenseManagerData&) = delete;

  // Lock order, always: FCSServerLists, then FCSRunningApps.
  std::mutex FCSRunningApps;  // guards FRunningObservedApps
  std::mutex FCSServerLists;  // guards FForbiddenApps, FObservedApps and FAllowedApps

  TProcessTemplateList FForbiddenApps;
  TProcessTemplateList FObservedApps;
  std::vector<std::int32_t> FRunningObservedApps;  // application ids running at the last check
  std::vector<std::uint32_t> FAllowedApps;         // process ids left running at the last check

  // A new session's start: the observed list is a copy of the catalogue (whose
  // owner keeps it from changing meanwhile), nothing forbidden, nothing running.
  // Takes this object's locks.
  void InitFromAppState(const TProcessTemplateList& AAppCache);
  // A new session's start from another scope's current lists: copies of its
  // forbidden and observed templates (taken under its server-lists lock); nothing
  // running or allowed yet. Takes this object's locks after releasing the source's.
  void InitFrom(TLicenseManagerData& ASource);

  // Replaces both server lists under the server-lists lock.
  void SetServerLists(TProcessTemplateList AForbidden, TProcessTemplateList AObserved);
  // Copies taken under the matching lock.
  TProcessTemplateList ForbiddenApps();
  TProcessTemplateList ObservedApps();
  std::vector<std::int32_t> RunningObservedApps();
  void SetRunningObservedApps(std::vector<std::int32_t> AIds);
};

}  // namespace kestrum
