/*
 * Reads and drives logind sessions and power over sd-bus. Each method runs its bus calls inside
 * FLogind->Bus.Use and turns logind's string ids into numbers through FLogind->SessionIds:
 * ToNumber when reading, ToLogindId when given a number. A session's properties come from one
 * GetAll call and are mapped to TSessionInfo by SessionInfoOf; the account domain is added after
 * Use returns. ListLogindSessions throws on failure, while the ITerminalServices and power methods
 * turn failures into nullopt, false or a dropped session.
 */
#include "platform/linux/logind.h"

#include "platform/diagnostics.h"
#include "platform/session_rule.h"

namespace kestrum::platform {

using namespace logind;

namespace {

// Any other logind state, such as "opening", maps to Other.
TSessionConnectState ConnectState(std::string_view state) {
  if (state == "active") return TSessionConnectState::Active;
  if (state == "online") return TSessionConnectState::Connected;
  if (state == "closing") return TSessionConnectState::Disconnected;
  return TSessionConnectState::Other;
}

}  // namespace

std::vector<TListedSession> ListLogindSessions(sd_bus* bus) {
  TBusError error;
  sd_bus_message* reply = nullptr;
  const int result = sd_bus_call_method(bus, kService, kManagerPath, kManager, "ListSessions", error.Ptr(), &reply, "");
  ThrowOnBusError(result, error, "Cannot list the sessions");
  // The strings read below point into the reply, so they are copied into listed before owner frees
  // it.
  TBusMessagePtr owner(reply);
  std::vector<TListedSession> listed;
  if (sd_bus_message_enter_container(reply, SD_BUS_TYPE_ARRAY, "(susso)") <= 0) {
    throw PlatformError("Cannot list the sessions: unexpected answer from logind");
  }
  const char* id = nullptr;
  std::uint32_t uid = 0;
  const char* user = nullptr;
  const char* seat = nullptr;
  const char* path = nullptr;
  int read = 0;
  // Each entry has the form (id, uid, user, seat, path); read returns 0 at the end of the array.
  // Entries without an id or a path are skipped, and a missing user becomes empty.
  while ((read = sd_bus_message_read(reply, "(susso)", &id, &uid, &user, &seat, &path)) > 0) {
    if (id != nullptr && path != nullptr) listed.push_back({id, user ? user : "", path});
  }
  // A negative read means a malformed entry partway through; nothing partial is returned.
  if (read < 0) throw PlatformError("Cannot list the sessions: unexpected answer from logind");
  return listed;
}

TSessionInfo SessionInfoOf(const TProperties& properties, std::uint32_t id) {
  TSessionInfo session;
  session.Id = id;
  session.User = properties.Text("Name");
  session.ClientHost = properties.Text("RemoteHost");
  session.State = ConnectState(properties.Text("State"));
  session.Remote = properties.Flag("Remote");
  session.Type = properties.Text("Type");
  session.Graphical = IsGraphicalSessionType(session.Type);
  session.Display = properties.Text("Display");
  session.Class = properties.Text("Class");
  session.Seat = properties.Text("Seat");
  // VTNr is set only when logind reports it.
  if (const auto terminal = properties.Numbers.find("VTNr"); terminal != properties.Numbers.end()) {
    session.VTNr = terminal->second;
  }
  // logind keeps the session's start in microseconds of the realtime clock.
  if (const auto started = properties.Wide.find("Timestamp"); started != properties.Wide.end()) {
    // Whole seconds, truncated: a timestamp of 5000000 µs gives 5.
    session.LogonTime = static_cast<std::int64_t>(started->second / 1000000u);
  }
  // This comes last because the rule looks at the fields filled above.
  session.Interactive = IsInteractiveSession(session, InteractiveRule());
  return session;
}

TLogindTerminalServices::TLogindTerminalServices(std::shared_ptr<TLogindBus> logind, IAccounts& accounts,
                                                 TSessionMembership membership)
    : FLogind(std::move(logind)), FAccounts(accounts), FMembership(std::move(membership)) {}

TProperties TLogindTerminalServices::ReadSessionProperties(sd_bus* bus, const std::string& logindId,
                                                           const std::string& path) {
  TBusError error;
  sd_bus_message* reply = nullptr;
  const int result =
      sd_bus_call_method(bus, kService, path.c_str(), kProperties, "GetAll", error.Ptr(), &reply, "s", kSession);
  // ThrowOnBusError runs before the reply is owned, so the error path leaves no message to free
  // here.
  ThrowOnBusError(result, error, "Cannot read session " + logindId);
  TBusMessagePtr owner(reply);
  return ReadProperties(reply);
}

std::string TLogindTerminalServices::SessionPath(sd_bus* bus, const std::string& logindId) {
  TBusError error;
  sd_bus_message* reply = nullptr;
  const int result =
      sd_bus_call_method(bus, kService, kManagerPath, kManager, "GetSession", error.Ptr(), &reply, "s", logindId.c_str());
  ThrowOnBusError(result, error, "Cannot find session " + logindId);
  TBusMessagePtr owner(reply);
  const char* path = nullptr;
  // The path string belongs to the reply and is copied into the return value before owner releases
  // it.
  if (sd_bus_message_read(reply, "o", &path) < 0 || path == nullptr) {
    throw PlatformError("Cannot find session " + logindId);
  }
  return path;
}

TSessionInfo TLogindTerminalServices::ReadSession(sd_bus* bus, const std::string& logindId, const std::string& path) {
  return SessionInfoOf(ReadSessionProperties(bus, logindId, path), FLogind->SessionIds.ToNumber(logindId));
}

std::vector<TSessionInfo> TLogindTerminalServices::EnumerateSessions() {
  std::vector<TSessionInfo> sessions = FLogind->Bus.Use([&](sd_bus* bus) {
    const std::vector<TListedSession> listed = ListLogindSessions(bus);
    std::vector<TSessionInfo> found;
    for (const auto& entry : listed) {
      try {
        found.push_back(ReadSession(bus, entry.Id, entry.Path));
        // logind's Name property can be empty, so the user name from the list fills in.
        if (found.back().User.empty()) found.back().User = entry.User;
      } catch (const PlatformError&) {
        // The session ended between the list and the read.
      }
    }
    return found;
  });
  for (auto& session : sessions) {
    // The account domain is looked up outside the Use call, one lookup per session with a user.
    if (!session.User.empty()) session.Domain = FAccounts.AccountDomain(session.User);
  }
  return sessions;
}

std::optional<TSessionInfo> TLogindTerminalServices::QuerySession(std::uint32_t id) {
  const auto logindId = FLogind->SessionIds.ToLogindId(id);
  // An id that SessionIds has no mapping for is answered without a bus call.
  if (!logindId) return std::nullopt;
  std::optional<TSessionInfo> session;
  try {
    session = FLogind->Bus.Use([&](sd_bus* bus) { return ReadSession(bus, *logindId, SessionPath(bus, *logindId)); });
  } catch (const PlatformError&) {
    return std::nullopt;
  }
  if (!session->User.empty()) session->Domain = FAccounts.AccountDomain(session->User);
  return session;
}

bool TLogindTerminalServices::LogoffSession(std::uint32_t id) {
  const auto logindId = FLogind->SessionIds.ToLogindId(id);
  if (!logindId) return false;
  try {
    // Failures are reported through ReportProblem and give false rather than propagating, whether
    // logind refuses the call or the bus itself fails.
    return FLogind->Bus.Use([&](sd_bus* bus) {
      TBusError error;
      const int result = sd_bus_call_method(bus, kService, kManagerPath, kManager, "TerminateSession", error.Ptr(), nullptr,
                                            "s", logindId->c_str());
      if (result < 0) ReportProblem("Cannot end session " + *logindId + ": " + error.Text(result));
      return result >= 0;
    });
  } catch (const PlatformError& error) {
    ReportProblem(error.what());
    return false;
  }
}

std::optional<std::string> TLogindTerminalServices::QuerySessionEnvironment(std::uint32_t id, const std::string& name) {
  const auto logindId = FLogind->SessionIds.ToLogindId(id);
  if (!logindId) return std::nullopt;
  std::uint32_t uid = 0;
  try {
    const TProperties properties = FLogind->Bus.Use(
        [&](sd_bus* bus) { return ReadSessionProperties(bus, *logindId, SessionPath(bus, *logindId)); });
    // The uid comes from the session's numeric User property; without it there is nothing to match
    // processes against.
    const auto user = properties.Numbers.find("User");
    if (user == properties.Numbers.end()) return std::nullopt;
    uid = user->second;
  } catch (const PlatformError&) {
    return std::nullopt;
  }
  // The processes are looked at without the bus: the look takes a while.
  return FindSessionVariable(*logindId, static_cast<uid_t>(uid), name, FMembership);
}

TLogindPower::TLogindPower(std::shared_ptr<TLogindBus> logind) : FLogind(std::move(logind)) {}

bool TLogindPower::Reboot() { return CallManager("Reboot"); }

bool TLogindPower::PowerOff() { return CallManager("PowerOff"); }

// Reboot and PowerOff share this path; the manager method takes one boolean argument, passed as 0.
bool TLogindPower::CallManager(const char* method) {
  try {
    return FLogind->Bus.Use([&](sd_bus* bus) {
      TBusError error;
      // Not interactive: the service asks no one for permission.
      const int result = sd_bus_call_method(bus, kService, kManagerPath, kManager, method, error.Ptr(), nullptr, "b", 0);
      if (result < 0) ReportProblem(std::string(method) + " through logind failed: " + error.Text(result));
      return result >= 0;
    });
  } catch (const PlatformError& error) {
    ReportProblem(error.what());
    return false;
  }
}

}  // namespace kestrum::platform
