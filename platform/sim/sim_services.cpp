/*
 * Keeps simulated service records in sim/services.json and mirrors each control request as an
 * action appended through AppendAction. Reads go through FRecords, whose loader ToRecords accepts
 * only a list. Changes take a TStateLock on the path, reload the file with LoadForChange, edit the
 * records and write the whole list back. State names map both ways through one table.
 * StartTransient can also start the program for real in a new session.
 */
#include "platform/sim/sim_services.h"

#include <unistd.h>

#include <array>
#include <cctype>
#include <utility>

#include "platform/diagnostics.h"
#include "platform/listening_socket.h"
#include "platform/linux/process_launcher.h"
#include "platform/types.h"

namespace kestrum::platform::sim {

namespace {

// ParseServiceState matches exact lower-case text only; ServiceStateName maps back, naming any
// state outside this table "stopped".
constexpr std::array<std::pair<TServiceState, const char*>, 7> kStateNames = {{
    {TServiceState::Stopped, "stopped"},
    {TServiceState::StartPending, "start_pending"},
    {TServiceState::StopPending, "stop_pending"},
    {TServiceState::Running, "running"},
    {TServiceState::ContinuePending, "continue_pending"},
    {TServiceState::PausePending, "pause_pending"},
    {TServiceState::Paused, "paused"},
}};

// Compares byte by byte through std::tolower after checking lengths, so "Spooler" matches
// "SPOOLER".
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The records, or nullopt (reported) when the file is not a list.
std::optional<json> ToRecords(const json& value, const std::string& source) {
  // A null value, as LoadForChange leaves for a missing or blank file, is an empty list.
  if (value.is_null()) return json::array();
  if (!value.is_array()) {
    ReportProblem("Simulated station file \"" + source + "\" is not a list of services");
    return std::nullopt;
  }
  return value;
}

// For a change: the records as they are now; a damaged file is not overwritten.
json LoadForChange(const std::string& path) {
  const auto text = ReadTextFile(path);
  json value;
  // Parsing with exceptions off never throws; the result is checked by ToRecords below.
  if (text && text->find_first_not_of(" \t\r\n") != std::string::npos) {
    value = json::parse(*text, nullptr, false);
    if (value.is_discarded()) value = json::object();  // not a list either: refused below
  }
  auto records = ToRecords(value, path);
  // Raised before any write: Request turns it into a failure result, while Install and Uninstall
  // pass it on.
  if (!records) throw PlatformError("The service database is damaged: " + path);
  return std::move(*records);
}

json::iterator FindRecord(json& records, std::string_view name) {
  for (auto it = records.begin(); it != records.end(); ++it) {
    // Entries that are not objects, or that have no string "name", are skipped; with repeated
    // names the first match wins.
    if (!it->is_object()) continue;
    const auto field = it->find("name");
    if (field != it->end() && field->is_string() && SameName(field->get<std::string>(), name)) return it;
  }
  return records.end();
}

}  // namespace

std::optional<TServiceState> ParseServiceState(std::string_view text) {
  for (const auto& [state, name] : kStateNames) {
    if (text == name) return state;
  }
  return std::nullopt;
}

const char* ServiceStateName(TServiceState state) {
  for (const auto& [value, name] : kStateNames) {
    if (value == state) return name;
  }
  return "stopped";
}

TSimServiceControl::TSimServiceControl(const Folders& folders)
    : FFolders(folders), FPath(folders.SimFolder() + "services.json"), FRecords(FPath, ToRecords) {}

std::optional<json> TSimServiceControl::Find(std::string_view name) {
  // Works on a copy; a file that failed to load reads as empty, so every service then counts as
  // not installed.
  json records = FRecords.Get().value_or(json::array());
  const auto it = FindRecord(records, name);
  if (it == records.end()) return std::nullopt;
  return *it;
}

bool TSimServiceControl::IsInstalled(std::string_view name) { return Find(name).has_value(); }

std::optional<TServiceStatusInfo> TSimServiceControl::QueryStatus(std::string_view name) {
  const auto record = Find(name);
  if (!record) return std::nullopt;
  // A missing state reads as "stopped"; a state text outside the table gives nullopt, the same as
  // a missing service.
  const auto state = ParseServiceState(TextField(*record, "state", "stopped", FPath));
  if (!state) return std::nullopt;
  TServiceStatusInfo status;
  status.State = *state;
  return status;
}

std::string TSimServiceControl::GetExecutable(std::string_view name) {
  const auto record = Find(name);
  return record ? TextField(*record, "executable", "", FPath) : std::string();
}

TServiceRequestResult TSimServiceControl::Request(std::string_view name, TServiceState state, const char* op) {
  std::string recordName;
  try {
    // Held until the scope ends, so the read, the change and the write all happen under the lock.
    TStateLock lock(FPath);
    json records = LoadForChange(FPath);
    const auto it = FindRecord(records, name);
    if (it == records.end()) {
      return TServiceRequestResult::Failure("The specified service does not exist as an installed service.");
    }
    // The stored spelling of the name is what gets recorded: a request for "spooler" records
    // "Spooler".
    recordName = TextField(*it, "name", "", FPath);
    (*it)["state"] = ServiceStateName(state);
    WriteJsonFile(FPath, records);
  } catch (const PlatformError& error) {
    ReportProblem(error.what());
    return TServiceRequestResult::Failure(error.what());
  }
  // Appended only after the file was written; if appending fails, the new state stays in the file
  // but the result is a failure.
  nlohmann::ordered_json action;
  action["action"] = "service";
  action["name"] = recordName;
  action["op"] = op;
  if (!AppendAction(FFolders, action)) return TServiceRequestResult::Failure("The action could not be recorded.");
  return TServiceRequestResult::Success();
}

TServiceRequestResult TSimServiceControl::RequestStart(std::string_view name) {
  return Request(name, TServiceState::Running, "start");
}

TServiceRequestResult TSimServiceControl::RequestStop(std::string_view name) {
  return Request(name, TServiceState::Stopped, "stop");
}

TServiceRequestResult TSimServiceControl::RequestRestart(std::string_view name) {
  // Sets the same state as a start; only the recorded op differs.
  return Request(name, TServiceState::Running, "restart");
}

std::optional<int> TSimServiceControl::RestartDelaySeconds(std::string_view name) {
  const auto record = Find(name);
  if (!record) return std::nullopt;
  const auto delay = IntegerField(*record, "restart_delay_seconds", FPath);
  // A delay outside 0 to 86400 seconds counts as unset, which also keeps the cast to int in range.
  if (!delay || *delay < 0 || *delay > 24 * 3600) return std::nullopt;
  return static_cast<int>(*delay);
}

TServiceRequestResult TSimServiceControl::StartTransient(const TTransientUnit& unit) {
  // Empty argument lists and relative program paths are refused before anything is recorded.
  if (unit.Arguments.empty() || unit.Arguments.front().empty() || unit.Arguments.front().front() != '/') {
    return TServiceRequestResult::Failure("The program of a transient unit must be given by its full path.");
  }
  nlohmann::ordered_json action;
  action["action"] = "transient";
  action["name"] = unit.Name;
  action["args"] = unit.Arguments;
  if (!AppendAction(FFolders, action)) return TServiceRequestResult::Failure("The action could not be recorded.");
  const std::string& program = unit.Arguments.front();
  // A program the caller cannot execute is only recorded, and that still counts as success.
  if (::access(program.c_str(), X_OK) != 0) return TServiceRequestResult::Success();
  TLaunchPlan plan;
  plan.Program = program;
  plan.Arguments.assign(unit.Arguments.begin() + 1, unit.Arguments.end());
  plan.NewSession = true;
  try {
    StartProgram(plan);
  } catch (const PlatformError& error) {
    return TServiceRequestResult::Failure(error.what());
  }
  return TServiceRequestResult::Success();
}

void TSimServiceControl::Install(const TServiceDefinition& definition) {
  TStateLock lock(FPath);
  json records = LoadForChange(FPath);
  // Names compare without case, so installing "spooler" beside "Spooler" fails.
  if (FindRecord(records, definition.Name) != records.end()) {
    throw PlatformError("The specified service already exists.");
  }
  json record;
  record["name"] = definition.Name;
  record["display_name"] = definition.DisplayName;
  record["description"] = definition.Description;
  record["executable"] = definition.Executable;
  record["auto_start"] = definition.AutoStart;
  record["restart_delay_seconds"] = definition.RestartDelaySeconds;
  // A new service always starts out stopped, whatever AutoStart says.
  record["state"] = ServiceStateName(TServiceState::Stopped);
  records.push_back(std::move(record));
  WriteJsonFile(FPath, records);
}

void TSimServiceControl::Uninstall(std::string_view name) {
  TStateLock lock(FPath);
  json records = LoadForChange(FPath);
  const auto it = FindRecord(records, name);
  if (it == records.end()) throw PlatformError("The specified service does not exist as an installed service.");
  records.erase(it);
  WriteJsonFile(FPath, records);
}

void TSimServiceControl::ReportStatus(TServiceState state, std::string_view text) {
  json status;
  status["state"] = ServiceStateName(state);
  status["text"] = std::string(text);
  // A failed write is only reported, so this call never raises.
  try {
    WriteJsonFile(FFolders.SimFolder() + "service_status.json", status);
  } catch (const PlatformError& error) {
    ReportProblem(error.what());
  }
}

bool TSimServiceControl::KeepListener(std::string_view AName, int ADescriptor) {
  nlohmann::ordered_json action;
  action["action"] = "keep_listener";
  action["name"] = std::string(AName);
  action["port"] = ListeningTcpPort(ADescriptor).value_or(0);
  // The append's result is ignored; false is returned in every case.
  AppendAction(FFolders, action);
  return false;
}

}  // namespace kestrum::platform::sim
