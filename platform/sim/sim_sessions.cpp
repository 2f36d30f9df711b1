/*
 * Turns the list in the simulated station's sessions.json into session records and answers
 * terminal-services queries from it. ParseSessions reads each entry field by field, filling
 * defaults and reporting bad fields, and is handed to the file reader that TSimTerminalServices
 * holds. Each query calls Get on that reader and so sees the file's current list. Sessions whose
 * domain is left to the computer get the station's name at enumeration. A logoff is recorded as an
 * action and does not change the list here.
 */
#include "platform/sim/sim_sessions.h"

#include <algorithm>
#include <limits>

#include "platform/diagnostics.h"
#include "platform/session_rule.h"

namespace kestrum::platform::sim {

namespace {

// A missing state arrives here as "active" from the caller; any text outside the three names is
// reported and becomes Other, and the session is still kept.
TSessionConnectState ParseState(const std::string& state, const std::string& source) {
  if (state == "active") return TSessionConnectState::Active;
  if (state == "connected") return TSessionConnectState::Connected;
  if (state == "disconnected") return TSessionConnectState::Disconnected;
  ReportField(source, "state", "is not one of active, connected, disconnected");
  return TSessionConnectState::Other;
}

// A missing field gives an empty map silently; a field that is not an object is reported and also
// gives an empty map. Non-text values are dropped one by one, so {"A":"1","B":2} keeps only A.
std::map<std::string, std::string> EnvironmentField(const json& item, const std::string& source) {
  std::map<std::string, std::string> environment;
  const auto it = item.find("environment");
  if (it == item.end()) return environment;
  if (!it->is_object()) {
    ReportField(source, "environment", "is not an object of texts");
    return environment;
  }
  for (const auto& [name, value] : it->items()) {
    if (value.is_string()) {
      environment.emplace(name, value.get<std::string>());
    } else {
      ReportField(source, "environment", "has a value that is not a text; the variable is left out");
    }
  }
  return environment;
}

}  // namespace

std::vector<TSimSession> ParseSessions(const json& value, const std::string& source) {
  std::vector<TSimSession> sessions;
  // A null value yields no sessions and no report; any other non-list is reported.
  if (value.is_null()) return sessions;
  if (!value.is_array()) {
    ReportProblem("Simulated station file \"" + source + "\" is not a list, no sessions");
    return sessions;
  }
  for (const json& item : value) {
    const auto id = IntegerField(item, "id", source);
    // The id must fit a uint32: -1 or 4294967296 drops the entry, while 0 and 4294967295 are kept.
    if (!id || *id < 0 || *id > std::numeric_limits<std::uint32_t>::max()) {
      ReportField(source, "id", "is missing or out of range; the session is left out");
      continue;
    }
    TSimSession entry;
    TSessionInfo& session = entry.Info;
    session.Id = static_cast<std::uint32_t>(*id);
    session.User = TextField(item, "user", "", source);
    session.Domain = TextField(item, "domain", "", source);
    session.ClientHost = TextField(item, "client_host", "", source);
    session.State = ParseState(TextField(item, "state", "active", source), source);
    // Remote defaults to true exactly when a client host is given.
    session.Remote = BoolField(item, "remote", !session.ClientHost.empty(), source);
    session.Graphical = BoolField(item, "graphical", true, source);
    // Without any of the session's kind fields a session is a user's at the
    // station's screen, as it always was on the simulated station.
    const bool described = item.contains("class") || item.contains("type") || item.contains("seat") ||
                           item.contains("remote");
    session.Class = TextField(item, "class", "user", source);
    // The "graphical" field only picks the default type, "x11" or "tty"; Graphical is then
    // recomputed from the type, so an explicit "type" overrides it.
    session.Type = TextField(item, "type", session.Graphical ? "x11" : "tty", source);
    session.Graphical = IsGraphicalSessionType(session.Type);
    // seat0 is the default only for local sessions; a remote one has no seat unless the entry
    // gives one.
    session.Seat = TextField(item, "seat", session.Remote ? "" : "seat0", source);
    // described was taken before any defaults were filled, so an entry with none of those four
    // fields is interactive without consulting the rule.
    session.Interactive = !described || IsInteractiveSession(session, InteractiveRule());
    session.Display = TextField(item, "display", "", source);
    // A negative or missing logon time becomes 0.
    session.LogonTime = std::max<std::int64_t>(0, IntegerField(item, "logon_time", source).value_or(0));
    entry.NeedsDomain = !session.User.empty() && !item.contains("domain");
    entry.Locked = BoolField(item, "locked", false, source);
    entry.Environment = EnvironmentField(item, source);
    sessions.push_back(std::move(entry));
  }
  return sessions;
}

TSimTerminalServices::TSimTerminalServices(const Folders& folders, TStationFile& station)
    : FFolders(folders), FStation(station), FSessions(folders.SimFolder() + "sessions.json", ParseSessions) {}

std::vector<TSessionInfo> TSimTerminalServices::EnumerateSessions() {
  std::vector<TSessionInfo> sessions;
  std::string computer;
  // Each entry's Info is moved into the result, so the list from Get is not used again afterwards.
  for (auto& entry : FSessions.Get()) {
    if (entry.NeedsDomain) {
      // The station file is read at most once per call, and only when some entry needs the
      // computer's domain.
      if (computer.empty()) computer = FStation.Get().ComputerName;
      entry.Info.Domain = computer;
    }
    sessions.push_back(std::move(entry.Info));
  }
  return sessions;
}

std::optional<TSessionInfo> TSimTerminalServices::QuerySession(std::uint32_t id) {
  // Searching the enumerated list means the result carries the filled-in domain as well.
  for (auto& session : EnumerateSessions()) {
    if (session.Id == id) return session;
  }
  return std::nullopt;
}

std::optional<std::string> TSimTerminalServices::QuerySessionEnvironment(std::uint32_t id, const std::string& name) {
  // The first entry with the id decides: a variable missing from it gives nullopt even if a later
  // entry repeats the id.
  for (const auto& entry : FSessions.Get()) {
    if (entry.Info.Id != id) continue;
    const auto it = entry.Environment.find(name);
    if (it == entry.Environment.end()) return std::nullopt;
    return it->second;
  }
  return std::nullopt;
}

bool TSimTerminalServices::LogoffSession(std::uint32_t id) {
  // An unknown id records nothing; otherwise the result is whether the action could be appended.
  if (!QuerySession(id)) return false;
  nlohmann::ordered_json action;
  action["action"] = "logoff";
  action["session"] = id;
  return AppendAction(FFolders, action);
}

}  // namespace kestrum::platform::sim
