#include "platform/sim/sim_sessions.h"

#include <limits>

#include "platform/diagnostics.h"

namespace kestrum::platform::sim {

namespace {

TSessionConnectState ParseState(const std::string& state, const std::string& source) {
  if (state == "active") return TSessionConnectState::Active;
  if (state == "connected") return TSessionConnectState::Connected;
  if (state == "disconnected") return TSessionConnectState::Disconnected;
  ReportField(source, "state", "is not one of active, connected, disconnected");
  return TSessionConnectState::Other;
}

}  // namespace

std::vector<TSessionInfo> ParseSessions(const json& value, const std::string& source) {
  std::vector<TSessionInfo> sessions;
  if (value.is_null()) return sessions;
  if (!value.is_array()) {
    ReportProblem("Simulated station file \"" + source + "\" is not a list, no sessions");
    return sessions;
  }
  for (const json& item : value) {
    const auto id = IntegerField(item, "id", source);
    if (!id || *id < 0 || *id > std::numeric_limits<std::uint32_t>::max()) {
      ReportField(source, "id", "is missing or out of range; the session is left out");
      continue;
    }
    TSessionInfo session;
    session.Id = static_cast<std::uint32_t>(*id);
    session.User = TextField(item, "user", "", source);
    session.Domain = TextField(item, "domain", "", source);
    session.ClientHost = TextField(item, "client_host", "", source);
    session.State = ParseState(TextField(item, "state", "active", source), source);
    session.Remote = !session.ClientHost.empty();
    session.Graphical = BoolField(item, "graphical", true, source);
    session.Display = TextField(item, "display", "", source);
    sessions.push_back(std::move(session));
  }
  return sessions;
}

TSimTerminalServices::TSimTerminalServices(const Folders& folders, TStationFile& station)
    : FFolders(folders), FStation(station), FSessions(folders.SimFolder() + "sessions.json", ParseSessions) {}

std::vector<TSessionInfo> TSimTerminalServices::EnumerateSessions() {
  auto sessions = FSessions.Get();
  std::string computer;
  for (auto& session : sessions) {
    if (!session.Domain.empty()) continue;
    if (computer.empty()) computer = FStation.Get().ComputerName;
    session.Domain = computer;
  }
  return sessions;
}

std::optional<TSessionInfo> TSimTerminalServices::QuerySession(std::uint32_t id) {
  for (auto& session : EnumerateSessions()) {
    if (session.Id == id) return session;
  }
  return std::nullopt;
}

bool TSimTerminalServices::LogoffSession(std::uint32_t id) {
  if (!QuerySession(id)) return false;
  nlohmann::ordered_json action;
  action["action"] = "logoff";
  action["session"] = id;
  return AppendAction(FFolders, action);
}

}  // namespace kestrum::platform::sim
