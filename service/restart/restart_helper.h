#pragma once
// The restart helper's work: restart the service's unit through the service
// manager, pausing longer after each restart within the last hour (up to the
// unit's own restart delay) so that a service that fails at every start does
// not spin; the restarts are remembered in a root-only file of the data folder.
// It never gives up: after the longest pause every request restarts again.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/event_log.h"
#include "platform/service_control.h"

namespace kestrum {

struct TRestartHelperContext {
  platform::IServiceControl& Services;
  platform::IEventLog& EventLog;
  // The restarts of the last hour, one time a line; its lock file is "<StateFile>.lock".
  std::string StateFile;
  // Seconds since 1970 (UTC).
  std::function<std::int64_t()> Now;
  std::function<void(std::chrono::seconds)> Sleep;
};

// The pause before a restart that follows ARecent restarts within the hour:
// none for the first, then 5 s doubling, never beyond AUnitDelay.
std::chrono::seconds RestartPause(std::size_t ARecent, std::chrono::seconds AUnitDelay);

// The times of the state file's text that lie within the hour before ANow.
std::vector<std::int64_t> RecentRestarts(const std::string& AText, std::int64_t ANow);

// One restart request. The exit code: 0 when the restart was asked for (or one
// is under way already), 1 when the service manager refused, 2 for a bad name.
int RunRestartHelper(const std::string& AServiceName, TRestartHelperContext& AContext);

}  // namespace kestrum
