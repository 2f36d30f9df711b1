#pragma once
// Session and power notifications of the simulated station: differences in
// sim/sessions.json and lines appended to sim/events.jsonl.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

#include "platform/folders.h"
#include "platform/sessions.h"
#include "platform/sim/sim_sessions.h"

namespace kestrum::platform::sim {

// One look at the station's files at a time: what changed since the last look
// becomes the events. Not thread-safe; the monitor's thread owns one.
class TSimSessionWatch {
 public:
  explicit TSimSessionWatch(const Folders& folders);

  // Takes the state as it is now: sessions already there and lines already
  // written are not reported.
  void Baseline();
  // Delivers what changed since the last look. `proceed` is asked before each
  // callback; once it answers false the rest is dropped.
  void Poll(const TSessionMonitorCallbacks& callbacks, const std::function<bool()>& proceed = {});

 private:
  struct TEvent {
    enum { Session, Power, Shutdown } Kind;
    int Type = 0;
    std::uint32_t SessionId = 0;
  };

  // The sessions now, or nullopt when the file is being written or damaged.
  std::optional<std::vector<TSimSession>> ReadSessions();
  void CollectSessionEvents(std::vector<TEvent>& events);
  void CollectPowerEvents(std::vector<TEvent>& events);
  void ParseEventLine(std::string_view line, std::vector<TEvent>& events);

  std::string FSessionsPath;
  bool FSessionsSeen = false;
  std::optional<std::string> FSessionsText;  // the text last looked at (nullopt: no file)
  std::vector<TSimSession> FSessions;        // the last state that could be read

  std::string FEventsPath;
  bool FEventsOpen = false;  // the file existed at the last look
  dev_t FEventsDevice = 0;
  ino_t FEventsInode = 0;
  std::uint64_t FEventsOffset = 0;
  std::string FPartialLine;  // written so far of a line still being appended
  bool FSkippingLine = false;  // the line being appended is too long: dropped up to its newline
};

class TSimSessionMonitor final : public ISessionMonitor {
 public:
  explicit TSimSessionMonitor(const Folders& folders,
                              std::chrono::milliseconds interval = std::chrono::milliseconds(100));
  ~TSimSessionMonitor() override;
  TSimSessionMonitor(const TSimSessionMonitor&) = delete;
  TSimSessionMonitor& operator=(const TSimSessionMonitor&) = delete;

  // The state at this call is the baseline. A monitor already running is
  // stopped first.
  void Start(TSessionMonitorCallbacks callbacks) override;
  void Stop() override;

 private:
  const Folders& FFolders;
  const std::chrono::milliseconds FInterval;
  std::mutex FLock;  // guards FThread only; never held while a callback runs
  std::jthread FThread;
};

}  // namespace kestrum::platform::sim
