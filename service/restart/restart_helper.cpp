/*
 * Handles one restart request for a named service. It checks the name and takes a lock beside the
 * state file so only one helper works at a time. It then reads the recent restart times from the
 * state file and asks the service manager for the unit's restart delay. From these it works out a
 * pause, writes the new time back before sleeping, and finally asks the service manager to restart
 * the unit.
 */
#include "service/restart/restart_helper.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <sstream>

#include "platform/files.h"
#include "platform/single_instance.h"

namespace kestrum {

namespace {

// Every event log entry of the helper uses this source and event id.
constexpr const char* kSource = "Kestrum Guard";
constexpr std::uint32_t kEventId = 0x20000002;
constexpr std::int64_t kHour = 3600;
// The pause before the second restart within the hour. It then doubles: 5, 10, 20, 40 s and so on.
constexpr std::chrono::seconds kFirstPause{5};
// Used when the manager does not tell the unit's own delay.
constexpr std::chrono::seconds kDefaultUnitDelay{60};
// More lines than an hour of restarts can give: a damaged file stays small.
constexpr std::size_t kMaxRemembered = 1000;
// Read limit for the state file. A read that fails gives no text, which counts as no recent
// restarts and so no pause.
constexpr std::size_t kMaxStateSize = 64 * 1024;

// Refuses an empty name, a name over 200 characters, a name starting with '-', and any character
// other than ASCII letters, digits and ":-_.@".
bool IsPlainName(const std::string& AName) {
  return !AName.empty() && AName.size() <= 200 && AName.front() != '-' &&
         std::all_of(AName.begin(), AName.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  std::string_view(":-_.@").find(c) != std::string_view::npos;
         });
}

// The English ordinal used in the log text. For example, 3 gives "3rd", 12 gives "12th" because 11
// to 13 always take "th", 22 gives "22nd" and 111 gives "111th".
std::string Ordinal(std::size_t n) {
  const std::size_t tens = n % 100;
  const char* suffix = (tens >= 11 && tens <= 13) ? "th" : n % 10 == 1 ? "st" : n % 10 == 2 ? "nd" : n % 10 == 3 ? "rd" : "th";
  return std::to_string(n) + suffix;
}

}  // namespace

// Traced with a 60 s delay: ARecent 1 gives 5 s, 3 gives 5→10→20 = 20 s, and 5 reaches 80, which
// is capped to 60 s. A delay of zero or less means no pause at all.
std::chrono::seconds RestartPause(std::size_t ARecent, std::chrono::seconds AUnitDelay) {
  if (ARecent == 0 || AUnitDelay.count() <= 0) return std::chrono::seconds(0);
  std::chrono::seconds pause = kFirstPause;
  // The loop stops once the pause reaches the delay, so a large ARecent cannot push the doubling
  // into overflow.
  for (std::size_t i = 1; i < ARecent && pause < AUnitDelay; ++i) pause *= 2;
  return std::min(pause, AUnitDelay);
}

// Stops reading after kMaxRemembered kept times. Lines that are empty, carry spaces, or are not
// wholly a decimal number are skipped.
std::vector<std::int64_t> RecentRestarts(const std::string& AText, std::int64_t ANow) {
  std::vector<std::int64_t> times;
  std::istringstream lines(AText);
  std::string line;
  while (std::getline(lines, line) && times.size() < kMaxRemembered) {
    std::int64_t time = 0;
    const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), time);
    if (error != std::errc() || end != line.data() + line.size()) continue;
    // A time ahead of the clock (the clock was set back) counts as now.
    if (time > ANow) time = ANow;
    // Strictly inside the hour: a time exactly 3600 s old is dropped.
    if (time > ANow - kHour) times.push_back(time);
  }
  return times;
}

int RunRestartHelper(const std::string& AServiceName, TRestartHelperContext& AContext) {
  if (!IsPlainName(AServiceName)) {
    AContext.EventLog.ReportError(kSource, kEventId, "The restart helper was given no valid service name");
    return 2;
  }
  // One restart at a time: requests that come while one waits or runs are part of it.
  platform::TSingleInstance lock(AContext.StateFile + ".lock");
  // Another helper holds the lock and will restart the service, so this request counts as under
  // way and exits with 0.
  if (lock.State() == platform::TSingleInstance::TState::HeldElsewhere) return 0;

  const std::int64_t now = AContext.Now();
  std::string error;
  const std::optional<std::string> text = platform::ReadRegularFile(AContext.StateFile, kMaxStateSize, error);
  std::vector<std::int64_t> recent = RecentRestarts(text.value_or(""), now);

  const auto unitDelay =
      std::chrono::seconds(AContext.Services.RestartDelaySeconds(AServiceName).value_or(kDefaultUnitDelay.count()));
  // The count covers only earlier restarts, not this one. That is why the log names recent.size()
  // + 1 as this restart's ordinal.
  const std::chrono::seconds pause = RestartPause(recent.size(), unitDelay);
  if (pause.count() == 0) {
    AContext.EventLog.ReportInformation(kSource, kEventId, fmt::format("Restarting the service {}", AServiceName));
  } else {
    AContext.EventLog.ReportInformation(
        kSource, kEventId,
        fmt::format("Restarting the service {} in {} s: the {} restart within an hour", AServiceName, pause.count(),
                    Ordinal(recent.size() + 1)));
  }

  // Remembered before the restart: the stop ends this program with the service.
  recent.push_back(now + pause.count());
  // The stored time is the planned restart moment, now plus the pause. Following requests
  // therefore measure the hour from the restart itself. Each time is written as one decimal line.
  std::string state;
  for (const std::int64_t time : recent) state += std::to_string(time) + "\n";
  // A failed save is reported but the restart still goes ahead. The next request then sees one
  // recent restart fewer.
  try {
    platform::ReplaceFileAtomically(AContext.StateFile, state, ".restart-");
  } catch (const std::exception& e) {
    AContext.EventLog.ReportError(kSource, kEventId,
                                  fmt::format("The restart helper cannot remember the restart: {}", e.what()));
  }

  if (pause.count() > 0) AContext.Sleep(pause);
  const platform::TServiceRequestResult result = AContext.Services.RequestRestart(AServiceName);
  // A refused restart is reported with the manager's error text and gives exit code 1.
  if (!result) {
    AContext.EventLog.ReportError(kSource, kEventId,
                                  fmt::format("The service {} could not be restarted: {}", AServiceName, result.Error));
    return 1;
  }
  return 0;
}

}  // namespace kestrum
