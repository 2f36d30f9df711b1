#include "platform/sim/sim_session_monitor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <set>
#include <utility>

#include "platform/diagnostics.h"

namespace kestrum::platform::sim {

namespace {

// The terminal services' session event numbers.
enum : int {
  kConsoleConnect = 1,
  kConsoleDisconnect = 2,
  kRemoteConnect = 3,
  kRemoteDisconnect = 4,
  kLogon = 5,
  kLogoff = 6,
  kLock = 7,
  kUnlock = 8,
};
constexpr int kResumeSuspend = 7;

// A test that appends without a newline must not make the monitor hoard memory.
constexpr std::size_t kMaxLineLength = 64 * 1024;
// What one look reads of the events file at most; the rest comes at the next.
constexpr std::size_t kMaxReadPerPoll = 4 * 1024 * 1024;

const TSimSession* FindSession(const std::vector<TSimSession>& sessions, std::uint32_t id) {
  const auto it = std::find_if(sessions.begin(), sessions.end(),
                               [id](const TSimSession& session) { return session.Info.Id == id; });
  return it == sessions.end() ? nullptr : &*it;
}

bool IsBlank(const std::string& text) { return text.find_first_not_of(" \t\r\n") == std::string::npos; }

std::string Clip(std::string_view text) {
  constexpr std::size_t kShown = 200;
  return text.size() <= kShown ? std::string(text) : std::string(text.substr(0, kShown)) + "...";
}

void RunMonitor(std::stop_token stop, std::chrono::milliseconds interval, TSessionMonitorCallbacks callbacks,
                TSimSessionWatch watch) {
  std::mutex lock;
  std::condition_variable_any wake;
  const std::function<bool()> proceed = [&stop] { return !stop.stop_requested(); };
  while (true) {
    {
      std::unique_lock guard(lock);
      // Nothing else notifies: this waits out the interval or returns at once on stop.
      wake.wait_for(guard, stop, interval, [] { return false; });
    }
    if (stop.stop_requested()) return;
    try {
      watch.Poll(callbacks, proceed);
    } catch (const std::exception& error) {
      ReportProblem(std::string("Simulated session notifications failed: ") + error.what());
    }
  }
}

void StopThread(std::jthread thread) {
  if (!thread.joinable()) return;
  thread.request_stop();
  if (thread.get_id() == std::this_thread::get_id()) {
    // Stopped from one of its own callbacks: it ends as soon as that returns,
    // delivering nothing more, and it holds nothing of ours.
    thread.detach();
    return;
  }
  thread.join();
}

}  // namespace

TSimSessionWatch::TSimSessionWatch(const Folders& folders)
    : FSessionsPath(folders.SimFolder() + "sessions.json"), FEventsPath(folders.SimFolder() + "events.jsonl") {}

void TSimSessionWatch::Baseline() {
  FSessionsSeen = false;
  FSessions.clear();
  if (auto sessions = ReadSessions()) FSessions = std::move(*sessions);

  FPartialLine.clear();
  FSkippingLine = false;
  FEventsOpen = false;
  FEventsOffset = 0;
  struct stat status {};
  if (::stat(FEventsPath.c_str(), &status) == 0) {
    FEventsOpen = true;
    FEventsDevice = status.st_dev;
    FEventsInode = status.st_ino;
    FEventsOffset = static_cast<std::uint64_t>(status.st_size);
  }
}

void TSimSessionWatch::Poll(const TSessionMonitorCallbacks& callbacks, const std::function<bool()>& proceed) {
  std::vector<TEvent> events;
  CollectSessionEvents(events);
  CollectPowerEvents(events);
  for (const TEvent& event : events) {
    if (proceed && !proceed()) return;
    try {
      switch (event.Kind) {
        case TEvent::Session:
          if (callbacks.SessionChange) callbacks.SessionChange(event.Type, event.SessionId);
          break;
        case TEvent::Power:
          if (callbacks.PowerEvent) callbacks.PowerEvent(event.Type);
          break;
        case TEvent::Shutdown:
          if (callbacks.SystemShutdown) callbacks.SystemShutdown();
          break;
      }
    } catch (const std::exception& error) {
      ReportProblem(std::string("A session notification handler failed: ") + error.what());
    }
  }
}

std::optional<std::vector<TSimSession>> TSimSessionWatch::ReadSessions() {
  std::optional<std::string> text = ReadTextFile(FSessionsPath);
  if (FSessionsSeen && text == FSessionsText) return std::nullopt;
  FSessionsSeen = true;
  FSessionsText = text;
  if (!text) return std::vector<TSimSession>{};  // no file: nobody is logged on
  // A writer that truncates before it writes shows an empty file for a moment;
  // taking that for "everybody logged off" would fire a logoff and a logon for
  // every session.
  if (IsBlank(*text)) return std::nullopt;
  json value;
  try {
    value = json::parse(*text);
  } catch (const json::exception& error) {
    ReportProblem("Simulated station file \"" + FSessionsPath + "\" is malformed, sessions taken as unchanged: " +
                  error.what());
    return std::nullopt;
  }
  if (!value.is_array()) {
    ReportProblem("Simulated station file \"" + FSessionsPath + "\" is not a list, sessions taken as unchanged");
    return std::nullopt;
  }
  std::vector<TSimSession> sessions;
  std::set<std::uint32_t> ids;
  for (auto& session : ParseSessions(value, FSessionsPath)) {
    // The first entry of an id is the session, as for the session queries.
    if (ids.insert(session.Info.Id).second) sessions.push_back(std::move(session));
  }
  return sessions;
}

void TSimSessionWatch::CollectSessionEvents(std::vector<TEvent>& events) {
  std::optional<std::vector<TSimSession>> now = ReadSessions();
  if (!now) return;
  const auto add = [&events](int type, std::uint32_t id) { events.push_back({TEvent::Session, type, id}); };
  // Only the station's interactive sessions give events; one that becomes
  // interactive gives its logon then, and once interactive it stays followed
  // until it ends.
  for (const TSimSession& before : FSessions) {
    if (before.Info.Interactive && !FindSession(*now, before.Info.Id)) add(kLogoff, before.Info.Id);
  }
  for (TSimSession& after : *now) {
    const std::uint32_t id = after.Info.Id;
    const TSimSession* before = FindSession(FSessions, id);
    if (before && before->Info.Interactive) after.Info.Interactive = true;
    if (!after.Info.Interactive) continue;
    if (!before || !before->Info.Interactive) {
      add(kLogon, id);
      continue;
    }
    const bool wasActive = before->Info.State == TSessionConnectState::Active;
    const bool isActive = after.Info.State == TSessionConnectState::Active;
    // An active session that is now reached from another client was disconnected
    // from the old one and connected to the new one.
    const bool clientChanged = before->Info.ClientHost != after.Info.ClientHost;
    if (wasActive && (!isActive || clientChanged)) add(before->Info.Remote ? kRemoteDisconnect : kConsoleDisconnect, id);
    if (isActive && (!wasActive || clientChanged)) add(after.Info.Remote ? kRemoteConnect : kConsoleConnect, id);
    if (before->Locked != after.Locked) add(after.Locked ? kLock : kUnlock, id);
  }
  FSessions = std::move(*now);
}

void TSimSessionWatch::CollectPowerEvents(std::vector<TEvent>& events) {
  const int fd = ::open(FEventsPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      // Gone: a file that appears later is read from its start.
      FEventsOpen = false;
      FEventsOffset = 0;
      FPartialLine.clear();
      FSkippingLine = false;
    }
    return;
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    ::close(fd);
    return;
  }
  if (!FEventsOpen || status.st_dev != FEventsDevice || status.st_ino != FEventsInode ||
      static_cast<std::uint64_t>(status.st_size) < FEventsOffset) {
    // A new file, or this one cut back: all of it is new.
    FEventsOpen = true;
    FEventsDevice = status.st_dev;
    FEventsInode = status.st_ino;
    FEventsOffset = 0;
    FPartialLine.clear();
    FSkippingLine = false;
  }
  std::string chunk;
  char buffer[16384];
  while (chunk.size() < kMaxReadPerPoll) {
    const ssize_t count = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(FEventsOffset + chunk.size()));
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    chunk.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(fd);
  FEventsOffset += chunk.size();
  FPartialLine += chunk;

  std::size_t start = 0;
  for (std::size_t end; (end = FPartialLine.find('\n', start)) != std::string::npos; start = end + 1) {
    if (FSkippingLine) {
      FSkippingLine = false;
      continue;
    }
    ParseEventLine(std::string_view(FPartialLine).substr(start, end - start), events);
  }
  FPartialLine.erase(0, start);
  if (FPartialLine.size() > kMaxLineLength) {
    if (!FSkippingLine) {
      ReportProblem("Simulated station file \"" + FEventsPath + "\": a line longer than " +
                    std::to_string(kMaxLineLength) + " bytes is skipped");
    }
    FSkippingLine = true;
    FPartialLine.clear();
  }
}

void TSimSessionWatch::ParseEventLine(std::string_view line, std::vector<TEvent>& events) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  if (line.find_first_not_of(" \t") == std::string_view::npos) return;
  const json value = json::parse(line, nullptr, false);
  if (value.is_object()) {
    const auto power = value.find("power");
    if (power != value.end() && power->is_string()) {
      if (*power == "resume") {
        events.push_back({TEvent::Power, kResumeSuspend, 0});
        return;
      }
      if (*power == "shutdown") {
        events.push_back({TEvent::Shutdown, 0, 0});
        return;
      }
    }
  }
  ReportProblem("Simulated station file \"" + FEventsPath + "\": a line that is not a known event is skipped: " +
                Clip(line));
}

TSimSessionMonitor::TSimSessionMonitor(const Folders& folders, std::chrono::milliseconds interval)
    : FFolders(folders), FInterval(interval) {}

TSimSessionMonitor::~TSimSessionMonitor() { Stop(); }

void TSimSessionMonitor::Start(TSessionMonitorCallbacks callbacks) {
  Stop();
  // The baseline is taken here, not on the thread, so that whatever changes
  // after Start returns is reported.
  TSimSessionWatch watch(FFolders);
  watch.Baseline();
  std::jthread thread(RunMonitor, FInterval, std::move(callbacks), std::move(watch));
  std::jthread previous;
  {
    std::lock_guard guard(FLock);
    previous = std::exchange(FThread, std::move(thread));
  }
  StopThread(std::move(previous));  // only when two Starts ran at once
}

void TSimSessionMonitor::Stop() {
  std::jthread thread;
  {
    std::lock_guard guard(FLock);
    thread = std::move(FThread);
  }
  StopThread(std::move(thread));
}

}  // namespace kestrum::platform::sim
