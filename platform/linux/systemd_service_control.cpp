#include "platform/files.h"
#include "platform/linux/systemd_service_control.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <utility>
#include <vector>

#include "platform/diagnostics.h"
#include "platform/listening_socket.h"
#include "platform/linux/sysfs.h"

namespace fs = std::filesystem;

namespace kestrum::platform {

namespace {

constexpr const char* kSystemd = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManager = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnit = "org.freedesktop.systemd1.Unit";
constexpr const char* kService = "org.freedesktop.systemd1.Service";

// The sockets the service manager keeps for the service: one per listener, and
// room for one more while a port changes.
constexpr int kKeptListenersMax = 4;

// What the service uses: launches as other accounts (setuid, setgid), ending
// programs (kill), the console switch (sys_tty_config), the kernel's process
// events and the firewall tools (net_admin, net_raw), StationDesk's
// oom_score_adj (sys_resource), other users' /proc entries and the X server's
// authority file (dac_read_search, sys_ptrace), StationDesk's runtime folder
// (chown, fowner, dac_override), the execution guard (sys_admin), a listener
// port below 1024 (net_bind_service) and the account tool's audit record
// (audit_write).
constexpr const char* kCapabilities =
    "CAP_SETUID CAP_SETGID CAP_KILL CAP_SYS_TTY_CONFIG CAP_NET_ADMIN CAP_NET_RAW CAP_SYS_RESOURCE "
    "CAP_DAC_READ_SEARCH CAP_SYS_PTRACE CAP_CHOWN CAP_FOWNER CAP_DAC_OVERRIDE CAP_SYS_ADMIN "
    "CAP_NET_BIND_SERVICE CAP_AUDIT_WRITE";

constexpr const char* kExists = "The specified service already exists.";
constexpr const char* kMissing = "The specified service does not exist as an installed service.";
constexpr const char* kInvalidName = "The name is not a valid service name.";

// Unit names allow letters, digits and ":-_.\\@"; a name is never a path.
bool IsValidName(std::string_view name) {
  if (name.empty() || name.size() > 200 || name.front() == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view(":-_.@").find(c) != std::string_view::npos;
  });
}

std::string UnitName(std::string_view name) {
  constexpr std::string_view kSuffix = ".service";
  if (name.size() > kSuffix.size() && name.substr(name.size() - kSuffix.size()) == kSuffix) return std::string(name);
  return std::string(name) + std::string(kSuffix);
}

// The text on one line: control characters become spaces.
std::string OneLine(std::string_view text) {
  std::string line(text);
  for (char& c : line) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return line;
}

// A text for a "Key=value" line of a unit file: on one line, specifiers escaped,
// no trailing backslash that would join the next line.
std::string UnitValue(std::string_view text) {
  std::string value;
  for (const char c : OneLine(text)) {
    value += c;
    if (c == '%') value += '%';
  }
  while (!value.empty() && (value.back() == '\\' || value.back() == ' ')) value.pop_back();
  return value;
}

// The executable as the first word of ExecStart: quoted, with the quoting's and
// the specifiers' escapes. Variable expansion has no escape that works for the
// program path, so a '$' is refused rather than run as something else.
std::string QuotedExecutable(std::string_view path) {
  if (path.empty() || path.front() != '/') {
    throw PlatformError("The service executable must be given by its full path: " + std::string(path));
  }
  std::string quoted = "\"";
  for (const char c : path) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '$') {
      throw PlatformError("The service executable path cannot be written into a unit file: " + std::string(path));
    }
    if (c == '\\' || c == '"') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  return quoted + "\"";
}

// The program of an "ExecStart=" value: its prefixes dropped and its first word unquoted.
std::string FirstWordOfExec(std::string_view value) {
  while (!value.empty() && std::string_view("-@:+! \t").find(value.front()) != std::string_view::npos) {
    value.remove_prefix(1);
  }
  std::string word;
  const bool quoted = !value.empty() && (value.front() == '"' || value.front() == '\'');
  const char quote = quoted ? value.front() : '\0';
  for (std::size_t i = quoted ? 1 : 0; i < value.size(); ++i) {
    const char c = value[i];
    if (quoted ? c == quote : (c == ' ' || c == '\t')) break;
    if (c == '\\' && i + 1 < value.size()) {
      word += value[++i];
    } else if (c == '%' && i + 1 < value.size() && value[i + 1] == '%') {
      word += value[++i];
    } else {
      word += c;
    }
  }
  return word;
}

// The unit's object path, loading the unit when the manager has not; nullopt
// when systemd knows no such unit. Raises PlatformError when the bus is out of reach.
std::optional<std::string> UnitObject(sd_bus* bus, const std::string& unit) {
  for (const char* method : {"GetUnit", "LoadUnit"}) {
    TBusError error;
    sd_bus_message* reply = nullptr;
    if (sd_bus_call_method(bus, kSystemd, kManagerPath, kManager, method, error.Ptr(), &reply, "s", unit.c_str()) < 0) {
      continue;
    }
    TBusMessagePtr owner(reply);
    const char* path = nullptr;
    if (sd_bus_message_read(reply, "o", &path) >= 0 && path != nullptr) return std::string(path);
  }
  return std::nullopt;
}

std::string UnitProperty(sd_bus* bus, const std::string& object, const char* name) {
  TBusError error;
  char* value = nullptr;
  const int result = sd_bus_get_property_string(bus, kSystemd, object.c_str(), kUnit, name, error.Ptr(), &value);
  ThrowOnBusError(result, error, std::string("Cannot read ") + name);
  std::string text(value ? value : "");
  free(value);
  return text;
}

std::optional<TServiceState> StateOf(std::string_view activeState) {
  if (activeState == "inactive" || activeState == "failed") return TServiceState::Stopped;
  if (activeState == "activating") return TServiceState::StartPending;
  if (activeState == "deactivating") return TServiceState::StopPending;
  if (activeState == "active" || activeState == "reloading" || activeState == "refreshing") {
    return TServiceState::Running;
  }
  return std::nullopt;
}

// What systemctl says for a job result other than "done".
std::string JobFailure(const std::string& unit, std::string_view result) {
  if (result == "canceled") return "The job for " + unit + " was canceled.";
  if (result == "timeout") return "The job for " + unit + " timed out.";
  if (result == "dependency") return "A dependency of " + unit + " failed.";
  if (result == "skipped") return "The job for " + unit + " was skipped.";
  if (result == "failed") return "The job for " + unit + " failed; see \"journalctl -u " + unit + "\".";
  return "The job for " + unit + " ended with \"" + std::string(result) + "\".";
}

struct TJobWatch {
  std::vector<std::pair<std::string, std::string>> Removed;  // job path, result
};

int OnJobRemoved(sd_bus_message* message, void* userdata, sd_bus_error*) {
  auto* watch = static_cast<TJobWatch*>(userdata);
  std::uint32_t id = 0;
  const char* job = nullptr;
  const char* unit = nullptr;
  const char* result = nullptr;
  if (sd_bus_message_read(message, "uoss", &id, &job, &unit, &result) >= 0 && job != nullptr && result != nullptr) {
    watch->Removed.emplace_back(job, result);
  }
  return 0;
}

// Asks the manager for a job on the unit and waits for the job's end: systemd
// answers the call as soon as the job is queued, and tells its outcome only in
// the signal "JobRemoved". The match is made before the call, so a job that
// ends before the call's answer arrives is not missed.
// ACall sends the request and answers its reply (or a negative errno with the error set).
TServiceRequestResult RunUnitJob(sd_bus* bus, const std::string& unit, std::chrono::milliseconds timeout,
                                 const std::function<int(sd_bus_error*, sd_bus_message**)>& ACall) {
  TJobWatch watch;
  sd_bus_slot* slot = nullptr;
  // No sender in the match: the signal comes from the manager's unique name.
  int result = sd_bus_match_signal(bus, &slot, nullptr, kManagerPath, kManager, "JobRemoved", &OnJobRemoved, &watch);
  if (result < 0) return TServiceRequestResult::Failure("Cannot watch the service manager's jobs: " + std::string(std::strerror(-result)));
  struct TSlotUnref {
    sd_bus_slot* Slot;
    ~TSlotUnref() { sd_bus_slot_unref(Slot); }
  } slotOwner{slot};

  TBusError error;
  sd_bus_message* reply = nullptr;
  result = ACall(error.Ptr(), &reply);
  if (result < 0) return TServiceRequestResult::Failure(error.Text(result));
  TBusMessagePtr replyOwner(reply);
  const char* jobPath = nullptr;
  if (sd_bus_message_read(reply, "o", &jobPath) < 0 || jobPath == nullptr) {
    return TServiceRequestResult::Failure("The service manager's answer names no job.");
  }
  const std::string job(jobPath);

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    for (const auto& [path, outcome] : watch.Removed) {
      if (path != job) continue;
      if (outcome == "done") return TServiceRequestResult::Success();
      return TServiceRequestResult::Failure(JobFailure(unit, outcome));
    }
    result = sd_bus_process(bus, nullptr);
    if (result < 0) return TServiceRequestResult::Failure("Lost the service manager: " + std::string(std::strerror(-result)));
    if (result > 0) continue;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return TServiceRequestResult::Failure("The job for " + unit + " did not end within " +
                                            std::to_string(timeout.count() / 1000) + " s.");
    }
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
    result = sd_bus_wait(bus, static_cast<std::uint64_t>(left.count()));
    if (result < 0 && result != -EINTR) {
      return TServiceRequestResult::Failure("Lost the service manager: " + std::string(std::strerror(-result)));
    }
  }
}

// A name of the descriptor store: at most 255 characters, no ':' and no control
// characters (the separator of LISTEN_FDNAMES and of the notification lines).
bool IsStoreName(std::string_view name) {
  return !name.empty() && name.size() <= 255 && std::none_of(name.begin(), name.end(), [](char c) {
    return c == ':' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
}

void DropFromStore(std::string_view name) {
  const std::string message = "FDSTOREREMOVE=1\nFDNAME=" + std::string(name);
  sd_pid_notify(0, 0, message.c_str());
}

}  // namespace

TSystemdServiceControl::TSystemdServiceControl(Folders folders, std::string busAddress,
                                               std::chrono::milliseconds jobTimeout)
    : FFolders(std::move(folders)), FExplicitBus(!busAddress.empty()), FBus(std::move(busAddress)),
      FJobTimeout(jobTimeout) {}

std::string TSystemdServiceControl::UnitFilePath(std::string_view name) const {
  return FFolders.UnitFolder() + UnitName(name);
}

std::string TSystemdServiceControl::WantsLinkPath(std::string_view name) const {
  return FFolders.UnitFolder() + "multi-user.target.wants/" + UnitName(name);
}

bool TSystemdServiceControl::IsInstalled(std::string_view name) {
  if (!IsValidName(name)) return false;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(UnitFilePath(name), ec))) return true;
  try {
    return FBus.Use([&](sd_bus* bus) {
      const auto object = UnitObject(bus, UnitName(name));
      if (!object) return false;
      const std::string loadState = UnitProperty(bus, *object, "LoadState");
      return !loadState.empty() && loadState != "not-found";
    });
  } catch (const PlatformError&) {
    return false;
  }
}

std::optional<TServiceStatusInfo> TSystemdServiceControl::QueryStatus(std::string_view name) {
  if (!IsValidName(name)) return std::nullopt;
  try {
    return FBus.Use([&](sd_bus* bus) -> std::optional<TServiceStatusInfo> {
      const auto object = UnitObject(bus, UnitName(name));
      if (!object || UnitProperty(bus, *object, "LoadState") == "not-found") return std::nullopt;
      const auto state = StateOf(UnitProperty(bus, *object, "ActiveState"));
      if (!state) return std::nullopt;
      TServiceStatusInfo info;
      info.State = *state;
      return info;
    });
  } catch (const PlatformError&) {
    return std::nullopt;
  }
}

std::string TSystemdServiceControl::GetExecutable(std::string_view name) {
  if (!IsValidName(name)) return {};
  std::string executable;
  try {
    executable = FBus.Use([&](sd_bus* bus) -> std::string {
      const auto object = UnitObject(bus, UnitName(name));
      if (!object) return {};
      TBusError error;
      sd_bus_message* reply = nullptr;
      if (sd_bus_get_property(bus, kSystemd, object->c_str(), kService, "ExecStart", error.Ptr(), &reply,
                              "a(sasbttttuii)") < 0) {
        return {};
      }
      TBusMessagePtr owner(reply);
      const char* path = nullptr;
      if (sd_bus_message_enter_container(reply, SD_BUS_TYPE_ARRAY, "(sasbttttuii)") <= 0 ||
          sd_bus_message_enter_container(reply, SD_BUS_TYPE_STRUCT, "sasbttttuii") <= 0 ||
          sd_bus_message_read(reply, "s", &path) < 0 || path == nullptr) {
        return {};
      }
      return path;
    });
  } catch (const PlatformError&) {
  }
  if (!executable.empty()) return executable;

  // Without a service manager to ask (a machine root of a test, a container), the unit file says it.
  const auto content = ReadValueFile(UnitFilePath(name));
  if (!content) return {};
  std::string_view rest(*content);
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    constexpr std::string_view kKey = "ExecStart=";
    if (line.substr(0, kKey.size()) == kKey) return FirstWordOfExec(line.substr(kKey.size()));
  }
  return {};
}

TServiceRequestResult TSystemdServiceControl::RequestStart(std::string_view name) {
  return RunJob("StartUnit", name);
}

TServiceRequestResult TSystemdServiceControl::RequestStop(std::string_view name) {
  return RunJob("StopUnit", name);
}

TServiceRequestResult TSystemdServiceControl::RequestRestart(std::string_view name) {
  return RunJob("RestartUnit", name);
}

std::optional<int> TSystemdServiceControl::RestartDelaySeconds(std::string_view name) {
  if (!IsValidName(name)) return std::nullopt;
  try {
    return FBus.Use([&](sd_bus* bus) -> std::optional<int> {
      const auto object = UnitObject(bus, UnitName(name));
      if (!object) return std::nullopt;
      TBusError error;
      std::uint64_t microseconds = 0;
      if (sd_bus_get_property_trivial(bus, kSystemd, object->c_str(), kService, "RestartUSec", error.Ptr(), 't',
                                      &microseconds) < 0) {
        return std::nullopt;
      }
      constexpr std::uint64_t kMaxSeconds = 24 * 3600;
      return static_cast<int>(std::min(kMaxSeconds, (microseconds + 999999) / 1000000));
    });
  } catch (const PlatformError&) {
    return std::nullopt;
  }
}

TServiceRequestResult TSystemdServiceControl::RunJob(const char* method, std::string_view name) {
  if (!IsValidName(name)) return TServiceRequestResult::Failure(kInvalidName);
  try {
    return FBus.Use([&](sd_bus* bus) {
      const std::string unit = UnitName(name);
      return RunUnitJob(bus, unit, FJobTimeout, [&](sd_bus_error* AError, sd_bus_message** AReply) {
        return sd_bus_call_method(bus, kSystemd, kManagerPath, kManager, method, AError, AReply, "ss", unit.c_str(),
                                  "replace");
      });
    });
  } catch (const PlatformError& error) {
    return TServiceRequestResult::Failure(error.what());
  }
}

TServiceRequestResult TSystemdServiceControl::StartTransient(const TTransientUnit& unit) {
  if (!IsValidName(unit.Name)) return TServiceRequestResult::Failure(kInvalidName);
  if (unit.Arguments.empty() || unit.Arguments.front().empty() || unit.Arguments.front().front() != '/') {
    return TServiceRequestResult::Failure("The program of a transient unit must be given by its full path.");
  }
  try {
    return FBus.Use([&](sd_bus* bus) {
      const std::string name = UnitName(unit.Name);
      return RunUnitJob(bus, name, FJobTimeout, [&](sd_bus_error* AError, sd_bus_message** AReply) {
        sd_bus_message* request = nullptr;
        int r = sd_bus_message_new_method_call(bus, &request, kSystemd, kManagerPath, kManager, "StartTransientUnit");
        if (r < 0) return r;
        TBusMessagePtr owner(request);
        std::vector<char*> argv;
        for (const std::string& argument : unit.Arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        // "fail": a unit of that name already queued is an error, never replaced.
        if ((r = sd_bus_message_append(request, "ss", name.c_str(), "fail")) < 0 ||
            (r = sd_bus_message_open_container(request, 'a', "(sv)")) < 0 ||
            (r = sd_bus_message_append(request, "(sv)", "Description", "s", unit.Description.c_str())) < 0 ||
            (r = sd_bus_message_append(request, "(sv)", "Type", "s", "exec")) < 0 ||
            (r = sd_bus_message_append(request, "(sv)", "CollectMode", "s", "inactive-or-failed")) < 0 ||
            (r = sd_bus_message_open_container(request, 'r', "sv")) < 0 ||
            (r = sd_bus_message_append(request, "s", "ExecStart")) < 0 ||
            (r = sd_bus_message_open_container(request, 'v', "a(sasb)")) < 0 ||
            (r = sd_bus_message_open_container(request, 'a', "(sasb)")) < 0 ||
            (r = sd_bus_message_open_container(request, 'r', "sasb")) < 0 ||
            (r = sd_bus_message_append(request, "s", unit.Arguments.front().c_str())) < 0 ||
            (r = sd_bus_message_append_strv(request, argv.data())) < 0 ||
            (r = sd_bus_message_append(request, "b", 0)) < 0 ||
            (r = sd_bus_message_close_container(request)) < 0 || (r = sd_bus_message_close_container(request)) < 0 ||
            (r = sd_bus_message_close_container(request)) < 0 || (r = sd_bus_message_close_container(request)) < 0 ||
            (r = sd_bus_message_close_container(request)) < 0 ||
            (r = sd_bus_message_append(request, "a(sa(sv))", 0)) < 0) {
          return r;
        }
        return sd_bus_call(bus, request, 0, AError, AReply);
      });
    });
  } catch (const PlatformError& error) {
    return TServiceRequestResult::Failure(error.what());
  }
}

std::string TSystemdServiceControl::UnitFileText(const TServiceDefinition& definition) {
  std::string description = definition.DisplayName;
  if (!definition.Description.empty()) {
    description += description.empty() ? definition.Description : ": " + definition.Description;
  }
  std::string text;
  text += "[Unit]\n";
  text += "Description=" + UnitValue(description) + "\n";
  // The lab server is reached over the network: first try once it is up (a
  // station without it still starts, and keeps trying).
  text += "Wants=network-online.target\n";
  text += "After=network-online.target\n";
  // Restart after every failure for ever: no start limit.
  text += "StartLimitIntervalSec=0\n";
  text += "\n[Service]\n";
  text += "Type=notify\n";
  text += "ExecStart=" + QuotedExecutable(definition.Executable) + "\n";
  if (!definition.StopPostArguments.empty()) {
    std::string line = "ExecStopPost=" + QuotedExecutable(definition.Executable);
    for (const auto& argument : definition.StopPostArguments) line += " " + UnitValue(argument);
    text += line + "\n";
  }
  text += "Restart=on-failure\n";
  text += "RestartSec=" + std::to_string(std::max(0, definition.RestartDelaySeconds)) + "\n";
  // The listening sockets kept while the service restarts (KeepListener).
  text += "FileDescriptorStoreMax=" + std::to_string(kKeptListenersMax) + "\n";
  // Everything here is inherited by every program the service starts (the
  // session's helpers, the account tool), so only what changes nothing they
  // see: the capabilities the service and those programs use, no others.
  text += "CapabilityBoundingSet=" + std::string(kCapabilities) + "\n";
  text += "LockPersonality=yes\n";
  text += "RestrictRealtime=yes\n";
  text += "SystemCallArchitectures=native\n";
  text += "\n[Install]\n";
  text += "WantedBy=multi-user.target\n";
  return text;
}

void TSystemdServiceControl::Install(const TServiceDefinition& definition) {
  if (!IsValidName(definition.Name)) throw PlatformError(kInvalidName);
  const std::string text = UnitFileText(definition);
  const std::string path = UnitFilePath(definition.Name);

  std::error_code ec;
  fs::create_directories(FFolders.UnitFolder(), ec);
  if (fs::exists(fs::symlink_status(path, ec))) throw PlatformError(kExists);

  // Written beside the unit, then linked into place: the link fails when another
  // installer got there first, and nobody ever sees half a unit file.
  std::string temporary = path + ".XXXXXX";
  const int fd = mkstemp(temporary.data());
  if (fd < 0) throw PlatformError("Cannot create " + path + ": " + std::strerror(errno));
  try {
    if (!WriteFully(fd, text)) throw PlatformError("Cannot write " + path + ": " + std::strerror(errno));
    if (fchmod(fd, 0644) != 0 || fsync(fd) != 0) throw PlatformError("Cannot write " + path + ": " + std::strerror(errno));
  } catch (...) {
    ::close(fd);
    ::unlink(temporary.c_str());
    throw;
  }
  ::close(fd);
  const int linked = ::link(temporary.c_str(), path.c_str());
  const int linkError = errno;
  ::unlink(temporary.c_str());
  if (linked != 0) {
    if (linkError == EEXIST) throw PlatformError(kExists);
    throw PlatformError("Cannot create " + path + ": " + std::strerror(linkError));
  }

  if (definition.AutoStart) {
    // What "systemctl enable" does for WantedBy=multi-user.target.
    const std::string wants = WantsLinkPath(definition.Name);
    fs::create_directories(fs::path(wants).parent_path(), ec);
    fs::remove(wants, ec);
    fs::create_symlink("../" + UnitName(definition.Name), wants, ec);
    if (ec) {
      const std::string reason = ec.message();
      fs::remove(path, ec);
      throw PlatformError("Cannot enable " + UnitName(definition.Name) + ": " + reason);
    }
  }
  ReloadManager();
}

void TSystemdServiceControl::Uninstall(std::string_view name) {
  if (!IsValidName(name)) throw PlatformError(kMissing);
  const std::string path = UnitFilePath(name);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) throw PlatformError(kMissing);

  // Every "wants" link to the unit, as "systemctl disable" removes them.
  for (fs::directory_iterator it(FFolders.UnitFolder(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string folder = it->path().filename().string();
    if (folder.size() > 6 && folder.compare(folder.size() - 6, 6, ".wants") == 0) {
      std::error_code ignored;
      fs::remove(it->path() / UnitName(name), ignored);
    }
  }
  if (!fs::remove(path, ec) || ec) {
    throw PlatformError("Cannot remove " + path + ": " + (ec ? ec.message() : std::string("not found")));
  }
  ReloadManager();
}

void TSystemdServiceControl::ReloadManager() {
  // A machine root other than the real one has no service manager of its own:
  // reloading the real one for it would be wrong.
  if (!FExplicitBus && !FFolders.Root().empty()) return;
  std::string failure;
  try {
    FBus.Use([&](sd_bus* bus) {
      TBusError error;
      const int result = sd_bus_call_method(bus, kSystemd, kManagerPath, kManager, "Reload", error.Ptr(), nullptr, "");
      if (result < 0) failure = error.Text(result);
    });
  } catch (const PlatformError&) {
    // No bus: the unit is read when systemd starts.
    return;
  }
  // The unit file is in place either way; until a reload the manager goes on
  // with what it read before, which the administrator must know.
  if (!failure.empty()) ReportProblem("The service manager did not reload its units: " + failure);
}

void TSystemdServiceControl::ReportStatus(TServiceState state, std::string_view text) {
  // One assignment per line: a line break in the text must not add another.
  std::string message = "STATUS=" + OneLine(text);
  if (state == TServiceState::Running) message = "READY=1\n" + message;
  if (state == TServiceState::StopPending) message = "STOPPING=1\n" + message;
  // Not under systemd (NOTIFY_SOCKET unset) this does nothing.
  sd_notify(0, message.c_str());
}

bool TSystemdServiceControl::KeepListener(std::string_view AName, int ADescriptor) {
  if (!IsStoreName(AName) || ADescriptor < 0) return false;
  // The manager may hold several under one name: the one kept before (another
  // port) goes first.
  DropFromStore(AName);
  const std::string message = "FDSTORE=1\nFDNAME=" + std::string(AName);
  // Not under systemd (NOTIFY_SOCKET unset) this answers 0.
  return sd_pid_notify_with_fds(0, 0, message.c_str(), &ADescriptor, 1) > 0;
}

std::optional<int> TSystemdServiceControl::TakeKeptListener(std::string_view AName, int APort) {
  std::lock_guard lock(FKeptLock);
  if (!FKeptRead) {
    FKeptRead = true;
    char** names = nullptr;
    // The variables go from the environment (1): they are this process's alone.
    const int count = sd_listen_fds_with_names(1, &names);
    for (int i = 0; i < count; ++i) {
      FKept.emplace_back(names != nullptr && names[i] != nullptr ? names[i] : "", SD_LISTEN_FDS_START + i);
    }
    if (names != nullptr) {
      for (int i = 0; i < count; ++i) free(names[i]);
      free(names);
    }
  }
  const auto it = std::find_if(FKept.begin(), FKept.end(), [&](const auto& kept) { return kept.first == AName; });
  if (it == FKept.end()) return std::nullopt;
  const int descriptor = it->second;
  FKept.erase(it);
  if (ListeningTcpPort(descriptor) == APort) return descriptor;
  // Another port now (or no listening socket at all): the caller binds anew.
  ::close(descriptor);
  DropFromStore(AName);
  return std::nullopt;
}

}  // namespace kestrum::platform
