/*
 * Keeps one sd-bus connection to logind on the monitor's thread and turns its signals into
 * session, power and shutdown callbacks. Connect opens the bus, adds the kMatches rules and takes
 * a baseline through TakeState. Run then alternates ProcessAndWait, which dispatches signals to
 * OnSignal and polls the bus socket and the wake eventfd, with reconnects at a doubling pause. The
 * handlers compare against FInteractive and FActiveSessions before delivering, and the shutdown
 * delay lock is held until DeliverShutdown releases it.
 */
#include "platform/linux/logind_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "platform/diagnostics.h"

namespace kestrum::platform {

using namespace logind;

namespace {

// The terminal services' event numbers.
constexpr int kConsoleConnect = 1;
constexpr int kConsoleDisconnect = 2;
constexpr int kRemoteConnect = 3;
constexpr int kRemoteDisconnect = 4;
constexpr int kSessionLogon = 5;
constexpr int kSessionLogoff = 6;
constexpr int kSessionLock = 7;
constexpr int kSessionUnlock = 8;
// Power events go through PowerEvent, a callback separate from SessionChange, so sharing 7 with
// kSessionLock does not mix them.
constexpr int kResumeSuspend = 7;

// A call that logind leaves unanswered must not hold up Stop for long.
constexpr std::uint64_t kCallTimeoutUsec = 5'000'000;

// Subscribe adds each rule; path_namespace and arg0 narrow PropertiesChanged to logind's Session
// and Seat interfaces, and OnSignal then routes by path prefix.
const char* const kMatches[] = {
    "type='signal',sender='org.freedesktop.login1',path='/org/freedesktop/login1',"
    "interface='org.freedesktop.login1.Manager'",
    "type='signal',sender='org.freedesktop.login1',interface='org.freedesktop.DBus.Properties',"
    "member='PropertiesChanged',path_namespace='/org/freedesktop/login1/session',"
    "arg0='org.freedesktop.login1.Session'",
    "type='signal',sender='org.freedesktop.login1',interface='org.freedesktop.DBus.Properties',"
    "member='PropertiesChanged',path_namespace='/org/freedesktop/login1/seat',arg0='org.freedesktop.login1.Seat'",
    // logind restarting: its inhibitors are gone and its state must be read again.
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',interface='org.freedesktop.DBus',"
    "member='NameOwnerChanged',arg0='org.freedesktop.login1'",
};

// A PropertiesChanged signal: the values sent, and the names sent without a value.
struct TPropertiesChanged {
  TProperties Changed;
  std::set<std::string, std::less<>> Invalidated;

  // True when the name has a new value, or was only named as invalidated, in which case its value
  // must be read.
  bool Mentions(std::string_view name) const { return Changed.Has(name) || Invalidated.count(name) > 0; }
};

// The changes of one interface; nullopt for another interface's.
std::optional<TPropertiesChanged> ReadPropertiesChanged(sd_bus_message* message, std::string_view wanted) {
  TPropertiesChanged signal;
  const char* interface = nullptr;
  if (sd_bus_message_read(message, "s", &interface) < 0) throw PlatformError("Unexpected signal from logind");
  // Another interface's signal is left with the rest of its body unread.
  if (interface == nullptr || interface != wanted) return std::nullopt;
  signal.Changed = ReadProperties(message);
  if (sd_bus_message_enter_container(message, SD_BUS_TYPE_ARRAY, "s") <= 0) {
    throw PlatformError("Unexpected signal from logind");
  }
  const char* name = nullptr;
  int read = 0;
  while ((read = sd_bus_message_read(message, "s", &name)) > 0) signal.Invalidated.emplace(name ? name : "");
  if (read < 0) throw PlatformError("Unexpected signal from logind");
  sd_bus_message_exit_container(message);
  return signal;
}

// Microseconds on the monotonic clock, the one sd-bus timeouts are given on; e.g. 3 s and
// 250'000'000 ns give 3'250'000.
std::uint64_t MonotonicUsec() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000;
}

}  // namespace

TLogindWatch::TLogindWatch(std::shared_ptr<TLogindBus> logind, TSessionMonitorCallbacks callbacks)
    : FLogind(std::move(logind)), FCallbacks(std::move(callbacks)) {
  // Non-blocking, so Wake never blocks; made before Connect so Run can wait on it with no bus at
  // all.
  FWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (FWake < 0) throw PlatformError(std::string("Cannot create the monitor's wake event: ") + std::strerror(errno));
  try {
    // A failed connect is not fatal: FBus stays null and Run tries again after its first pause.
    Connect();
  } catch (const PlatformError& error) {
    Notice(std::string("Session notifications wait for the system bus: ") + error.what());
  }
}

TLogindWatch::~TLogindWatch() {
  Disconnect();
  ReleaseInhibitor();
  close(FWake);
}

void TLogindWatch::Connect() {
  // If OpenBus throws, FBus is untouched; a later failure is undone by Disconnect, so FBus is null
  // whenever Connect throws.
  FBus = OpenBus(FLogind->Bus.Address());
  try {
    // Bounds each blocking call: at 5'000'000 µs a silent logind holds the thread, and so Stop,
    // for at most five seconds per call.
    sd_bus_set_method_call_timeout(FBus, kCallTimeoutUsec);
    Subscribe();
  } catch (...) {
    Disconnect();
    throw;
  }
  // On the first connect FStateTaken is false, so the sessions become the baseline; after a
  // reconnect it is true and what changed meanwhile is delivered.
  TakeState(FStateTaken);
}

void TLogindWatch::TakeState(bool report) {
  // The delay lock first: a shutdown may follow any event delivered below.
  if (FInhibitor < 0) TakeInhibitor();
  ReadActiveSessions();
  ReadSessions(report);
}

void TLogindWatch::ReadSessions(bool report) {
  // Built whole before the swap, so a failed listing keeps the old FInteractive to compare against
  // later.
  std::map<std::string, bool> now;
  try {
    const std::vector<TListedSession> listed = ListLogindSessions(FBus);
    for (const auto& session : listed) {
      try {
        now[session.Id] =
            SessionInfoOf(ReadAll(session.Path.c_str(), kSession), FLogind->SessionIds.ToNumber(session.Id)).Interactive;
      } catch (const PlatformError&) {
        // The session ended between the list and the read.
      }
    }
  } catch (const PlatformError& error) {
    // logind is not there (yet): its arrival is announced on the bus, and the
    // sessions it then lists are reported against what was known (nothing, at
    // the first look), so none is missed.
    ReportProblem(std::string("The sessions are not known yet: ") + error.what());
    FStateTaken = true;
    return;
  }
  const std::map<std::string, bool> before = std::exchange(FInteractive, now);
  // A first read is never reported even with report set, as there is nothing to compare it with.
  const bool deliver = report && FStateTaken;
  FStateTaken = true;
  if (!deliver) return;
  // What happened while nobody was listening: the logoffs first, then the logons.
  for (const auto& [id, interactive] : before) {
    // A vanished session is a logoff only if it was interactive; e.g. before {c1: true, c2: false}
    // and now {} give one logoff, for c1.
    if (interactive && now.count(id) == 0) DeliverSession(kSessionLogoff, id);
  }
  for (const auto& [id, interactive] : now) {
    const auto old = before.find(id);
    // New interactive sessions and ones that became interactive log on; e.g. before {c2: false}
    // and now {c2: true, c3: true} give logons for c2 and c3.
    if (interactive && (old == before.end() || !old->second)) DeliverSession(kSessionLogon, id);
  }
}

void TLogindWatch::Disconnect() {
  if (FBus == nullptr) return;
  // Nothing waits to be sent (every call is answered before it returns), and a
  // flush could hang on a bus that no longer reads.
  sd_bus_close_unref(FBus);
  FBus = nullptr;
}

void TLogindWatch::Subscribe() {
  // Added one by one and answered before Start returns, so that no signal sent
  // after Start is missed.
  for (const char* rule : kMatches) {
    TBusError error;
    // A null slot makes the match floating, owned by the bus; this object is the userdata OnSignal
    // gets back.
    const int result = sd_bus_add_match(FBus, nullptr, rule, &TLogindWatch::OnSignal, this);
    ThrowOnBusError(result, error, "Cannot subscribe to logind's signals");
  }
}

TProperties TLogindWatch::ReadAll(const char* path, const char* interface) {
  TBusError error;
  sd_bus_message* reply = nullptr;
  // GetAll for one interface answers with an a{sv} at the reply's start, the layout ReadProperties
  // expects.
  const int result = sd_bus_call_method(FBus, kService, path, kProperties, "GetAll", error.Ptr(), &reply, "s", interface);
  ThrowOnBusError(result, error, std::string("Cannot read ") + path);
  // Frees the reply on return or throw, after ReadProperties has copied what it keeps.
  TBusMessagePtr owner(reply);
  return ReadProperties(reply);
}

void TLogindWatch::ReadActiveSessions() {
  FActiveSessions.clear();
  try {
    TBusError error;
    sd_bus_message* reply = nullptr;
    const int result = sd_bus_call_method(FBus, kService, kManagerPath, kManager, "ListSeats", error.Ptr(), &reply, "");
    ThrowOnBusError(result, error, "Cannot list the seats");
    TBusMessagePtr owner(reply);
    std::vector<std::string> seats;
    if (sd_bus_message_enter_container(reply, SD_BUS_TYPE_ARRAY, "(so)") <= 0) {
      throw PlatformError("Cannot list the seats: unexpected answer from logind");
    }
    const char* id = nullptr;
    const char* path = nullptr;
    int read = 0;
    while ((read = sd_bus_message_read(reply, "(so)", &id, &path)) > 0) seats.emplace_back(path);
    if (read < 0) throw PlatformError("Cannot list the seats: unexpected answer from logind");
    for (const auto& seat : seats) {
      try {
        // A seat left out here gets its entry from SwitchActiveSession, with an empty previous
        // session.
        FActiveSessions[seat] = ReadAll(seat.c_str(), kSeat).Text("ActiveSession");
      } catch (const PlatformError&) {
        // The seat went away between the list and the read.
      }
    }
  } catch (const PlatformError& error) {
    // Without the baseline the first console change reports only the connect.
    ReportProblem(std::string("Console sessions are not known at start: ") + error.what());
  }
}

void TLogindWatch::TakeInhibitor() {
  TBusError error;
  sd_bus_message* reply = nullptr;
  // A delay inhibitor on shutdown: logind holds the shutdown back while the returned descriptor
  // stays open.
  const int result = sd_bus_call_method(FBus, kService, kManagerPath, kManager, "Inhibit", error.Ptr(), &reply, "ssss",
                                        "shutdown", "Kestrum Guard",
                                        "Telling the lab server that the station turns off", "delay");
  // Only reported: monitoring goes on without the delay, and a called-off shutdown or a logind
  // restart tries again.
  if (result < 0) {
    ReportProblem("Cannot delay the system shutdown to tell the lab server: " + error.Text(result));
    return;
  }
  TBusMessagePtr owner(reply);
  int lock = -1;
  if (sd_bus_message_read(reply, "h", &lock) < 0 || lock < 0) {
    ReportProblem("Cannot delay the system shutdown to tell the lab server: unexpected answer from logind");
    return;
  }
  // The answer owns its descriptor: keep a copy of our own.
  FInhibitor = fcntl(lock, F_DUPFD_CLOEXEC, 3);
  if (FInhibitor < 0) {
    ReportProblem(std::string("Cannot keep the shutdown delay lock: ") + std::strerror(errno));
  }
}

void TLogindWatch::ReleaseInhibitor() {
  if (FInhibitor < 0) return;
  close(FInhibitor);
  FInhibitor = -1;
}

void TLogindWatch::Run(std::stop_token token, std::chrono::milliseconds reconnectInterval,
                       std::chrono::milliseconds maxInterval) {
  FToken = token;
  // Registered for Run's lifetime: a stop request writes the eventfd, ending whichever poll is
  // waiting.
  std::stop_callback wake(token, [this] { Wake(); });
  std::chrono::milliseconds pause = reconnectInterval;
  while (!token.stop_requested()) {
    if (FBus != nullptr) {
      pause = reconnectInterval;
      // True also when stop was requested; the loop condition then ends Run.
      if (ProcessAndWait(token)) continue;
      Disconnect();
      Notice("The connection to logind's bus was lost; session notifications pause until it is back");
      continue;
    }
    if (WaitForStop(token, pause)) break;
    // Doubles up to the larger limit; e.g. 5 s and 1 min give pauses of 5, 10, 20, 40, 60, 60 s.
    pause = std::min(pause * 2, std::max(maxInterval, reconnectInterval));
    try {
      Connect();
      Notice("The connection to logind's bus is back; session notifications resume");
    } catch (const PlatformError&) {
      // Tried again after the next pause.
    }
  }
}

bool TLogindWatch::ProcessAndWait(const std::stop_token& token) {
  // sd_bus_process handles at most one message per call and runs OnSignal from here; it is
  // repeated until it returns 0, with a stop check between messages.
  for (;;) {
    if (token.stop_requested()) return true;
    const int result = sd_bus_process(FBus, nullptr);
    if (result < 0) return false;
    if (result == 0) break;
  }
  const int events = sd_bus_get_events(FBus);
  const int socket = sd_bus_get_fd(FBus);
  if (events < 0 || socket < 0) return false;
  int timeout = -1;
  std::uint64_t until = 0;
  // A pending call gives a deadline; UINT64_MAX means none, leaving poll unbounded.
  if (sd_bus_get_timeout(FBus, &until) >= 0 && until != UINT64_MAX) {
    const std::uint64_t now = MonotonicUsec();
    // Rounded up to whole ms and capped at 60 s; e.g. 1'500 µs left gives 2 ms, and a passed
    // deadline gives 0.
    timeout = until > now ? static_cast<int>(std::min<std::uint64_t>((until - now + 999) / 1000, 60'000)) : 0;
  }
  pollfd waits[2] = {{socket, static_cast<short>(events), 0}, {FWake, POLLIN, 0}};
  if (poll(waits, 2, timeout) < 0 && errno != EINTR) return false;
  return true;
}

bool TLogindWatch::WaitForStop(const std::stop_token& token, std::chrono::milliseconds interval) {
  const auto deadline = std::chrono::steady_clock::now() + interval;
  // Sleeps in slices of at most 60 s, recomputing what is left, so an early return from poll only
  // loops and Wake cuts the pause short.
  while (!token.stop_requested()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd wait{FWake, POLLIN, 0};
    poll(&wait, 1, static_cast<int>(std::min<long long>(left, 60'000)));
  }
  return true;
}

void TLogindWatch::Wake() {
  const std::uint64_t one = 1;
  // A full counter already wakes the wait: a failed write loses nothing.
  [[maybe_unused]] const ssize_t written = write(FWake, &one, sizeof one);
}

// Static so it can be an sd-bus handler; the object comes back as the userdata given in Subscribe.
int TLogindWatch::OnSignal(sd_bus_message* message, void* watch, sd_bus_error* /*error*/) {
  auto* self = static_cast<TLogindWatch*>(watch);
  try {
    // The signature is checked first, so ReadPropertiesChanged can rely on the sa{sv}as body.
    if (sd_bus_message_has_signature(message, "sa{sv}as") > 0 &&
        sd_bus_message_is_signal(message, kProperties, "PropertiesChanged") > 0) {
      const char* path = sd_bus_message_get_path(message);
      const std::string_view objects(path ? path : "");
      if (objects.starts_with("/org/freedesktop/login1/session/")) {
        self->OnSessionChanged(message);
      } else if (objects.starts_with("/org/freedesktop/login1/seat/")) {
        self->OnSeatChanged(message);
      }
    } else if (sd_bus_message_is_signal(message, "org.freedesktop.DBus", "NameOwnerChanged") > 0) {
      self->OnNameOwnerChanged(message);
    } else {
      self->OnManagerSignal(message);
    }
  } catch (const std::exception& error) {
    ReportProblem(std::string("A signal from logind was not understood: ") + error.what());
  } catch (...) {
    // Nothing may unwind into sd-bus.
    ReportProblem("A signal from logind was not understood");
  }
  // Other subscribers of the connection see the signal too.
  return 0;
}

void TLogindWatch::OnManagerSignal(sd_bus_message* message) {
  // Member and signature must both match, so an unexpected body is ignored rather than misread.
  const auto is = [message](const char* member, const char* signature) {
    return sd_bus_message_is_signal(message, kManager, member) > 0 &&
           sd_bus_message_has_signature(message, signature) > 0;
  };
  if (is("SessionNew", "so") || is("SessionRemoved", "so")) {
    const char* id = nullptr;
    const char* path = nullptr;
    if (sd_bus_message_read(message, "so", &id, &path) < 0 || id == nullptr || *id == '\0') return;
    if (is("SessionNew", "so")) {
      OnSessionNew(id, path);
    } else {
      const auto found = FInteractive.find(id);
      const bool interactive = found != FInteractive.end() && found->second;
      // Erased either way, so an id seen again later starts as a new session.
      if (found != FInteractive.end()) FInteractive.erase(found);
      if (interactive) DeliverSession(kSessionLogoff, id);
    }
  } else if (is("SeatRemoved", "so")) {
    const char* id = nullptr;
    const char* path = nullptr;
    if (sd_bus_message_read(message, "so", &id, &path) >= 0 && path != nullptr) FActiveSessions.erase(path);
  } else if (is("PrepareForSleep", "b")) {
    int starting = 0;
    if (sd_bus_message_read(message, "b", &starting) < 0) return;
    // Only the resume, false, is delivered; going to sleep gives no event.
    if (!starting) DeliverPower(kResumeSuspend);
  } else if (is("PrepareForShutdown", "b")) {
    int starting = 0;
    if (sd_bus_message_read(message, "b", &starting) < 0) return;
    if (starting) {
      // DeliverShutdown releases the lock afterwards, also when no callback is set or stop was
      // requested.
      DeliverShutdown();
    } else if (FInhibitor < 0) {
      // The shutdown was called off: be ready for the next one.
      TakeInhibitor();
    }
  }
}

void TLogindWatch::OnSessionNew(const std::string& id, const char* path) {
  bool interactive = false;
  try {
    interactive = SessionInfoOf(ReadAll(path, kSession), FLogind->SessionIds.ToNumber(id)).Interactive;
  } catch (const PlatformError&) {
    // Gone already, or not readable: it is read again if it changes.
  }
  // A logon only for an id not yet known, so one already reported by TakeState gives none; a
  // non-interactive entry waits for OnSessionChanged.
  const bool known = FInteractive.count(id) > 0;
  FInteractive[id] = interactive;
  if (interactive && !known) DeliverSession(kSessionLogon, id);
}

void TLogindWatch::OnNameOwnerChanged(sd_bus_message* message) {
  const char* name = nullptr;
  const char* oldOwner = nullptr;
  const char* newOwner = nullptr;
  if (sd_bus_message_read(message, "sss", &name, &oldOwner, &newOwner) < 0 || name == nullptr) return;
  if (std::string_view(name) != kService) return;
  // The delay lock belonged to the logind that went: it holds nothing now.
  ReleaseInhibitor();
  // An empty new owner means logind released its name; otherwise a new logind holds it.
  if (newOwner == nullptr || *newOwner == '\0') {
    Notice("logind left the bus; session notifications pause until it is back");
    return;
  }
  Notice("logind is on the bus; session notifications resume");
  // Reports what changed since the last read, and retakes the lock released above.
  TakeState(true);
}

void TLogindWatch::OnSessionChanged(sd_bus_message* message) {
  const auto changes = ReadPropertiesChanged(message, kSession);
  if (!changes) return;
  const TPropertiesChanged& signal = *changes;
  const bool active = signal.Mentions("Active");
  const bool locked = signal.Mentions("LockedHint");
  const bool kind = signal.Mentions("Type") || signal.Mentions("Class") || signal.Mentions("Seat") ||
                    signal.Mentions("Remote") || signal.Mentions("RemoteHost");
  if (!active && !locked && !kind) return;

  // The id and whether the session is remote are not in the signal; a session
  // that is already gone has nothing left to report.
  TProperties now;
  try {
    now = ReadAll(sd_bus_message_get_path(message), kSession);
  } catch (const PlatformError&) {
    return;
  }
  const std::string id = now.Text("Id");
  if (id.empty()) return;
  // operator[] inserts false for an id not seen before, so such a session starts as
  // non-interactive.
  bool& interactive = FInteractive[id];
  // Checked only when a kind property changed; returning after the logon means this signal
  // delivers nothing else.
  if (kind && !interactive && SessionInfoOf(now, FLogind->SessionIds.ToNumber(id)).Interactive) {
    // Its type or seat came after it began: its logon is now.
    interactive = true;
    DeliverSession(kSessionLogon, id);
    return;
  }
  if (!interactive) return;
  // The value the signal carries is the change itself; read only what it left out.
  const auto value = [&](std::string_view name) {
    // E.g. a signal with Active false gives false whatever the read shows; an invalidated Active
    // falls back to the read.
    return signal.Changed.Has(name) ? signal.Changed.Flag(name) : now.Flag(name);
  };
  // The console's connects and disconnects come from its seat.
  if (active && now.Flag("Remote")) DeliverSession(value("Active") ? kRemoteConnect : kRemoteDisconnect, id);
  if (locked) DeliverSession(value("LockedHint") ? kSessionLock : kSessionUnlock, id);
}

void TLogindWatch::OnSeatChanged(sd_bus_message* message) {
  const auto changes = ReadPropertiesChanged(message, kSeat);
  if (!changes) return;
  const TPropertiesChanged& signal = *changes;
  const char* path = sd_bus_message_get_path(message);
  if (signal.Changed.Has("ActiveSession")) {
    SwitchActiveSession(path, signal.Changed.Text("ActiveSession"));
  } else if (signal.Invalidated.count("ActiveSession") > 0) {
    std::string active;
    try {
      active = ReadAll(path, kSeat).Text("ActiveSession");
    } catch (const PlatformError&) {
      return;
    }
    SwitchActiveSession(path, active);
  }
}

void TLogindWatch::SwitchActiveSession(const std::string& seatPath, const std::string& sessionId) {
  std::string& current = FActiveSessions[seatPath];
  // A repeat changes nothing; a seat first met here has an empty previous, so only the connect can
  // follow.
  if (current == sessionId) return;
  const std::string previous = std::exchange(current, sessionId);
  const auto interactive = [this](const std::string& id) {
    const auto found = FInteractive.find(id);
    return found != FInteractive.end() && found->second;
  };
  // Disconnect before connect, each only for an interactive session; e.g. a switch from a
  // non-interactive session to an interactive one gives only the connect.
  if (!previous.empty() && interactive(previous)) DeliverSession(kConsoleDisconnect, previous);
  if (!sessionId.empty() && interactive(sessionId)) DeliverSession(kConsoleConnect, sessionId);
}

void TLogindWatch::DeliverSession(int eventType, const std::string& sessionId) {
  // Silent once stop is requested, keeping Run's promise that no callback follows it.
  if (FToken.stop_requested() || !FCallbacks.SessionChange) return;
  const std::uint32_t id = FLogind->SessionIds.ToNumber(sessionId);
  try {
    FCallbacks.SessionChange(eventType, id);
  } catch (const std::exception& error) {
    ReportProblem(std::string("Handling a session change failed: ") + error.what());
  } catch (...) {
    ReportProblem("Handling a session change failed");
  }
}

void TLogindWatch::Notice(const std::string& text) {
  // A throwing or missing Notice handler falls back to ReportProblem, so the text is reported
  // either way.
  if (FCallbacks.Notice) {
    try {
      FCallbacks.Notice(text);
      return;
    } catch (...) {
      // Reported below instead.
    }
  }
  ReportProblem(text);
}

void TLogindWatch::DeliverPower(int eventType) {
  if (FToken.stop_requested() || !FCallbacks.PowerEvent) return;
  try {
    FCallbacks.PowerEvent(eventType);
  } catch (const std::exception& error) {
    ReportProblem(std::string("Handling a power event failed: ") + error.what());
  } catch (...) {
    ReportProblem("Handling a power event failed");
  }
}

void TLogindWatch::DeliverShutdown() {
  if (!FToken.stop_requested() && FCallbacks.SystemShutdown) {
    try {
      FCallbacks.SystemShutdown();
    } catch (const std::exception& error) {
      ReportProblem(std::string("Handling the system shutdown failed: ") + error.what());
    } catch (...) {
      ReportProblem("Handling the system shutdown failed");
    }
  }
  // The goodbye is said: logind may go on.
  ReleaseInhibitor();
}

}  // namespace kestrum::platform
