/*
 * Simulates processes for the simulated station. Processes listed in sim/processes.json are
 * fictional: List reports them, and Kill removes them from the file under its lock and records a
 * "kill" action. Programs that Launch really starts, because their path is an executable file, are
 * appended to sim/started.jsonl and kept in FStarted. They are listed through the process census
 * with their recorded session, killed for real and can be followed. Entries are mostly matched by
 * pid together with start time, so a reused pid with another start time does not match.
 */
#include "platform/sim/sim_processes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/diagnostics.h"
#include "platform/files.h"
#include "platform/linux/proc_stat.h"
#include "platform/linux/process_kill.h"
#include "platform/linux/process_launcher.h"
#include "platform/sim/sim_runtime_folder.h"

namespace kestrum::platform::sim {

namespace {

using nlohmann::ordered_json;

// The "start" of an entry as the kill compares it: 0 when missing or not a number.
std::uint64_t StartOf(const ordered_json& item) {
  // A missing, negative or fractional start counts as 0.
  const auto it = item.find("start");
  return it != item.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

bool HasPid(const ordered_json& item, int pid) {
  if (!item.is_object()) return false;
  const auto it = item.find("pid");
  // Pids are compared as 64-bit values, so a value too large for int cannot wrap round to a match.
  return it != item.end() && it->is_number_integer() && it->get<std::int64_t>() == pid;
}

// Replaces the file whole (temporary file and rename), so that a reader sees
// the old list or the new one; raises PlatformError.
void ReplaceList(const std::string& path, const ordered_json& list) {
  // This is the same replacement as WriteJsonFile, but it writes ordered_json indented by 2, so
  // entries kept from a test's file keep their field order.
  std::string temporary = path + ".XXXXXX";
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) throw PlatformError("Cannot write \"" + path + "\": " + std::strerror(errno));
  int error = 0;
  const std::string text = list.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n";
  if (::fchmod(fd, 0644) != 0 || !WriteFully(fd, text)) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    throw PlatformError("Cannot write \"" + path + "\": " + std::strerror(error));
  }
}

// Only an absolute path to a regular file this process may execute counts; anything else is a
// fictional program.
bool Executable(const std::string& program) {
  struct stat info {};
  return !program.empty() && program.front() == '/' && ::stat(program.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(program.c_str(), X_OK) == 0;
}

}  // namespace

// An entry becomes a process only with a pid from 1 to INT_MAX. An out-of-range session or start
// falls back to 0 with a report, and the text fields fall back to empty.
std::vector<TSimProcess> ParseProcesses(const json& value, const std::string& source) {
  std::vector<TSimProcess> processes;
  if (value.is_null()) return processes;
  if (!value.is_array()) {
    ReportProblem("Simulated station file \"" + source + "\" is not a list, no processes");
    return processes;
  }
  for (const json& item : value) {
    const auto pid = IntegerField(item, "pid", source);
    // For example, pid 0, -5 or 3000000000 leaves the entry out.
    if (!pid || *pid <= 0 || *pid > std::numeric_limits<int>::max()) {
      ReportField(source, "pid", "is missing or out of range; the process is left out");
      continue;
    }
    TSimProcess process;
    process.Pid = static_cast<int>(*pid);
    const auto session = IntegerField(item, "session", source);
    // A negative session, or one of 4294967296 or more, keeps the default 0.
    if (session && *session >= 0 && *session <= std::numeric_limits<std::uint32_t>::max()) {
      process.Session = static_cast<std::uint32_t>(*session);
    } else if (session) {
      ReportField(source, "session", "is out of range; 0 used");
    }
    const auto start = IntegerField(item, "start", source);
    if (start && *start >= 0) {
      process.Start = static_cast<std::uint64_t>(*start);
    } else if (start) {
      ReportField(source, "start", "is negative; 0 used");
    }
    process.User = TextField(item, "user", "", source);
    process.Path = TextField(item, "path", "", source);
    process.Version.Company = TextField(item, "company", "", source);
    process.Version.Description = TextField(item, "description", "", source);
    process.Version.Version = TextField(item, "version", "", source);
    processes.push_back(std::move(process));
  }
  return processes;
}

// ParseProcesses is the converter, so each change of the file's text is parsed once for all
// readers.
std::unique_ptr<TProcessFile> MakeProcessFile(const Folders& folders) {
  return std::make_unique<TProcessFile>(folders.SimFolder() + "processes.json", ParseProcesses);
}

// The session ids the census reports are not used; List puts the session recorded at launch in
// their place.
TSimProcesses::TSimProcesses(const Folders& folders, TProcessFile& processes, IAccounts& accounts,
                             ITerminalServices& sessions)
    : FFolders(folders), FProcesses(processes), FAccounts(accounts), FSessions(sessions), FCensus(NoCensusSessions()) {
  // This runs in the constructor, before the object is shared, so FStarted is filled without the
  // lock.
  LoadStarted();
}

std::string TSimProcesses::StartedFile() const { return FFolders.SimFolder() + "started.jsonl"; }

void TSimProcesses::LoadStarted() {
  // What an earlier service process started for real outlives it, as on a real
  // machine: those still running are this one's to list and to end.
  const auto text = ReadTextFile(StartedFile());
  if (!text) return;
  std::size_t from = 0;
  while (from < text->size()) {
    auto to = text->find('\n', from);
    if (to == std::string::npos) to = text->size();
    // The parse throws no exception: a broken line becomes a discarded value and is skipped by the
    // check below.
    const auto line = ordered_json::parse(text->substr(from, to - from), nullptr, false);
    // from moves past the newline; a last line without one ends the loop because from then exceeds
    // the size.
    from = to + 1;
    if (!line.is_object() || !line.contains("pid") || !line["pid"].is_number_integer()) continue;
    const auto pid = static_cast<pid_t>(line["pid"].get<std::int64_t>());
    const std::uint64_t start = StartOf(line);
    const auto stat = proc::ReadStat(pid);
    // A pid whose process is gone, or that now belongs to a process with another start time, is
    // skipped. started.jsonl is not rewritten, so the check repeats at each load.
    if (!stat || stat->StartTime != start) continue;
    // A missing session gives 0.
    const auto session = line.value("session", 0u);
    FStarted.push_back({pid, start, session});
  }
}

// Fictional processes come first, read fresh from processes.json. Then come the really started
// ones that the census still shows with the same pid and start time. Started entries the census no
// longer shows are forgotten.
std::vector<TProcessEntry> TSimProcesses::List() {
  std::vector<TProcessEntry> entries;
  for (const auto& process : FProcesses.Get()) {
    TProcessEntry entry;
    entry.Pid = process.Pid;
    entry.StartTime = process.Start;
    entry.SessionId = process.Session;
    entry.User = process.User;
    entry.Path = process.Path;
    if (!process.User.empty()) {
      const auto id = FAccounts.AccountId(process.User);
      // An unknown user or an account id that is not a number gives uid 0, since strtoul returns 0
      // for no digits.
      entry.Uid = id ? static_cast<std::uint32_t>(std::strtoul(id->c_str(), nullptr, 10)) : 0;
    }
    entries.push_back(std::move(entry));
  }

  std::vector<TStarted> started;
  {
    std::lock_guard lock(FLock);
    started = FStarted;
  }
  if (started.empty()) return entries;
  // ended starts as every started process; each one found in the census is struck off, so what
  // remains has ended.
  std::vector<TStarted> ended = started;
  for (auto& entry : FCensus.List()) {
    const auto match = std::find_if(started.begin(), started.end(), [&](const TStarted& item) {
      return item.Pid == entry.Pid && item.StartTime == entry.StartTime;
    });
    if (match == started.end()) continue;
    entry.SessionId = match->Session;
    entries.push_back(std::move(entry));
    std::erase_if(ended, [&](const TStarted& item) { return item.Pid == match->Pid; });
  }
  // Only entries of the copy that ended are erased, so a process that Launch added while the
  // census ran is kept.
  std::lock_guard lock(FLock);
  std::erase_if(FStarted, [&](const TStarted& item) {
    return std::any_of(ended.begin(), ended.end(),
                       [&](const TStarted& gone) { return gone.Pid == item.Pid && gone.StartTime == item.StartTime; });
  });
  return entries;
}

// Under the state lock, drops every entry with this pid and start time and rewrites the file only
// when something was removed. A missing or unreadable file, or one that is not a list, gives
// false.
bool TSimProcesses::RemoveListed(int pid, std::uint64_t startTime) {
  const std::string& path = FProcesses.Path();
  try {
    TStateLock lock(path);
    const auto text = ReadTextFile(path);
    if (!text) return false;
    const ordered_json list = ordered_json::parse(*text, nullptr, false);
    if (!list.is_array()) return false;
    ordered_json kept = ordered_json::array();
    bool removed = false;
    for (const auto& item : list) {
      // An entry without "start" matches only startTime 0.
      if (HasPid(item, pid) && StartOf(item) == startTime) {
        removed = true;
      } else {
        kept.push_back(item);
      }
    }
    if (removed) ReplaceList(path, kept);
    return removed;
  } catch (const PlatformError& error) {
    ReportProblem(error.what());
    return false;
  }
}

// A fictional process is removed from the file and recorded as killed. Otherwise only a process in
// FStarted with this pid and start time is signalled; any other pid gives false.
bool TSimProcesses::Kill(int pid, std::uint64_t startTime, int waitMs) {
  if (RemoveListed(pid, startTime)) {
    nlohmann::ordered_json action;
    action["action"] = "kill";
    action["pid"] = pid;
    AppendAction(FFolders, action);
    return true;
  }
  {
    std::lock_guard lock(FLock);
    const bool ours = std::any_of(FStarted.begin(), FStarted.end(),
                                  [&](const TStarted& item) { return item.Pid == pid && item.StartTime == startTime; });
    if (!ours) return false;
  }
  // Waited for without the lock.
  const bool killed = KillProcess(static_cast<pid_t>(pid), startTime, waitMs);
  // Only a successful kill forgets the entry, so a failed one can be tried again.
  if (killed) {
    std::lock_guard lock(FLock);
    std::erase_if(FStarted, [&](const TStarted& item) { return item.Pid == pid && item.StartTime == startTime; });
  }
  return killed;
}

namespace {

// Recorded as {"action":"launch"|"run","program":...,"session":...,"args":[...]}.
void RecordStart(const Folders& AFolders, const char* AKind, const TLaunchRequest& request) {
  nlohmann::ordered_json action;
  action["action"] = AKind;
  action["program"] = request.Program;
  // A launch without a session records null.
  action["session"] = request.SessionId ? nlohmann::ordered_json(*request.SessionId) : nlohmann::ordered_json();
  action["args"] = request.Arguments;
  AppendAction(AFolders, action);
}

}  // namespace

// A request without a session gets PlanOf's plan unchanged. For a session, XDG_RUNTIME_DIR and
// DISPLAY go into the map first and the request's own variables after them, so the request
// overrides both.
TLaunchPlan TSimProcesses::SessionPlan(const TLaunchRequest& request) {
  TLaunchPlan plan = PlanOf(request);
  if (request.SessionId) {
    // A program of a session finds the session's runtime folder, as it would on
    // a real station; without one it runs all the same, as the caller's
    // environment has it.
    std::map<std::string, std::string> variables;
    try {
      std::string runtime = request.RuntimeFolder;
      if (runtime.empty()) {
        runtime = SessionRuntimeFolder(FFolders, *request.SessionId);
      } else if (::mkdir(runtime.c_str(), 0700) != 0 && errno != EEXIST) {
        throw PlatformError("cannot create \"" + runtime + "\"");
      }
      variables["XDG_RUNTIME_DIR"] = runtime;
    } catch (const PlatformError& e) {
      ReportProblem(e.what());
    }
    // It shows its windows on the session's own display.
    try {
      if (const auto session = FSessions.QuerySession(*request.SessionId); session && !session->Display.empty()) {
        variables["DISPLAY"] = session->Display;
      }
    } catch (const std::exception& e) {
      ReportProblem(e.what());
    }
    for (const std::string& entry : request.Environment) {
      // An entry without '=' is ignored; "A=b=c" sets A to "b=c".
      if (const auto equals = entry.find('='); equals != std::string::npos) {
        variables[entry.substr(0, equals)] = entry.substr(equals + 1);
      }
    }
    if (!variables.empty()) plan.Environment = EnvironmentWith(variables);
  }
  return plan;
}

// Each call is recorded first, fictional or not. A program that is not an executable file is not
// started and gets the next made-up pid from FNextFakePid; it is not added to FStarted.
int TSimProcesses::Launch(const TLaunchRequest& request) {
  RecordStart(FFolders, "launch", request);

  if (!Executable(request.Program)) {
    std::lock_guard lock(FLock);
    return FNextFakePid++;
  }
  TLaunchPlan plan = SessionPlan(request);
  const pid_t pid = StartProgram(plan);
  // The start time is read right after the start, so later lists and kills match exactly this
  // process; when the stat cannot be read it is 0.
  const auto stat = proc::ReadStat(pid);
  const TStarted started{pid, stat ? stat->StartTime : 0, request.SessionId.value_or(0)};
  // Appended so that a later service process picks it up in LoadStarted.
  AppendJsonLine(StartedFile(), ordered_json{{"pid", started.Pid}, {"start", started.StartTime}, {"session", started.Session}});
  {
    std::lock_guard lock(FLock);
    FStarted.push_back(started);
  }
  // FOnStart runs under FWatcherLock, so WatchStarts cannot replace it during the call; the
  // callback must not call WatchStarts itself, as the mutex is not recursive.
  std::lock_guard watcher(FWatcherLock);
  if (FOnStart) FOnStart();
  return static_cast<int>(pid);
}

bool TSimProcesses::WatchStarts(std::function<void()> AOnStart) {
  std::lock_guard lock(FWatcherLock);
  FOnStart = std::move(AOnStart);
  return true;
}

int TSimProcesses::CurrentPid() { return static_cast<int>(::getpid()); }

// Unlike Launch, a fictional program raises PlatformError here, after its "run" line has been
// recorded.
TCapturedRun TSimProcesses::RunCaptured(const TLaunchRequest& request, std::chrono::milliseconds ATimeout,
                                        std::stop_token AStop) {
  RecordStart(FFolders, "run", request);
  if (!Executable(request.Program)) throw PlatformError("cannot start " + request.Program + ": not a program");
  return platform::RunCaptured(SessionPlan(request), ATimeout, std::move(AStop));
}

// Only pids this object started can be followed, checked by pid alone; any other pid gets an empty
// TFollowed.
TFollowed TSimProcesses::Follow(int pid, std::function<void()> AOnEnd) {
  bool started = false;
  {
    std::lock_guard lock(FLock);
    started = std::any_of(FStarted.begin(), FStarted.end(), [pid](const TStarted& item) { return item.Pid == pid; });
  }
  if (!started) return {};
  return FWatch.Follow(static_cast<pid_t>(pid), std::move(AOnEnd));
}

void TSimProcesses::Unfollow(std::uint64_t ticket) {
  // Ticket 0 is skipped.
  if (ticket != 0) FWatch.Unfollow(ticket);
}

// Returns the version of the first listed process with exactly this path; an empty path or no
// match gives empty data.
TVersionData TSimVersionInfo::Lookup(std::string_view path) {
  if (path.empty()) return {};
  for (const auto& process : FProcesses.Get()) {
    if (process.Path == path) return process.Version;
  }
  return {};
}

}  // namespace kestrum::platform::sim
