#include "service/localserver/ui_module_connector.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <utility>

#include "common/logger.h"
#include "common/logger_handlers.h"
#include "common/utils.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/listening_socket.h"
#include "platform/platform.h"
#include "service/localserver/application_utils.h"
#include "service/sessions/user_session.h"

namespace kestrum {

namespace {

constexpr const char* kProgramName = "stationdesk";
// The listener port's default in the settings, for a context without one.
constexpr int kDefaultListenerPort = 8087;

// The product-key values the UI module reads: its switches, then the log file's.
constexpr const char* kUISwitchNames[] = {
    "NoShowSpaceMessage", "ShowOnlyStationName", "EnableLogoffOption", "InstructorDashboard", "HideShutdownButton",
    "ShowLogoffButton", "lb_height", "lb_width", "lb_font_size", "lb_bold_font", "lb_horizontal_position",
    "lb_vertical_position", "loglevel", "MaxFileLogSize", "NoLogDate",
};

void Forget(TBytes& AKey) { std::fill(AKey.begin(), AKey.end(), std::uint8_t{0}); }

}  // namespace

// The folder of the UI modules' runtime folders, with a trailing slash: root's,
// 0755, on /run (a memory file system the user cannot fill from the data
// folder's disk), kept across restarts of the service.
std::string DeskRuntimeFolder() {
  const std::string folder = platform::Folders::FromEnvironment().Path("/run/kestrum-guard/desk/");
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  for (const std::filesystem::path& made : {std::filesystem::path(folder).parent_path(),
                                            std::filesystem::path(folder).parent_path().parent_path()}) {
    std::filesystem::permissions(made, std::filesystem::perms(0755), std::filesystem::perm_options::replace, ignored);
  }
  return folder;
}

std::vector<locallink::TUISwitch> ReadProductUISwitches() {
  std::vector<locallink::TUISwitch> switches;
  for (const char* name : kUISwitchNames) {
    std::string value;
    try {
      value = TUtils::ReadRegistryKey(name);
    } catch (const std::exception& e) {
      TLogger::Fine(fmt::format("Can not read {} - {}", name, e.what()));
      continue;
    }
    if (!value.empty()) switches.push_back({name, std::move(value)});
  }
  return switches;
}

std::string DeskAccount() { return TUtils::ReadRegistryKeyOr("StationDeskAccount", kDefaultDeskAccount); }

TUIModuleConnector::TUIModuleConnector(TUIModuleConnectorContext AContext)
    : FContext(std::move(AContext)),
      FProgramPath(FContext.ProgramPath.empty() ? platform::Folders::ProgramFolder() + kProgramName
                                                : FContext.ProgramPath),
      FHolders(FContext.NoHolderBound),
      FTamper(FContext.TamperLimits) {
  FSupervisor = std::thread([this] { Supervise(); });
}

TUIModuleConnector::~TUIModuleConnector() {
  Shutdown();
  std::map<std::uint32_t, TLaunch> launches;
  {
    std::lock_guard lock(FKeysLock);
    for (auto& [session, key] : FKeys) Forget(key);
    launches.swap(FLaunches);
  }
  for (const auto& [session, launch] : launches) platform::Current().Processes().Unfollow(launch.Ticket);
}

void TUIModuleConnector::Shutdown() {
  {
    std::lock_guard lock(FShutdownLock);
    FShutdown = true;
  }
  FShutdownSignal.notify_all();
  if (FSupervisor.joinable() && FSupervisor.get_id() != std::this_thread::get_id()) FSupervisor.join();
}

bool TUIModuleConnector::ShuttingDown() {
  std::lock_guard lock(FShutdownLock);
  return FShutdown;
}

bool TUIModuleConnector::Pause(std::chrono::milliseconds ADuration) {
  std::unique_lock lock(FShutdownLock);
  return !FShutdownSignal.wait_for(lock, ADuration, [this] { return FShutdown; });
}

std::string TUIModuleConnector::LogFileName(std::uint32_t SessionId) const {
  const std::string folder = FContext.LogFolder.empty() ? GetDataFolder() + "Logs/" : FContext.LogFolder;
  if (FContext.SupportMultipleSessions) return fmt::format("{}stationdesk.{}.log", folder, SessionId);
  return folder + "stationdesk.log";
}

std::vector<locallink::TUISwitch> TUIModuleConnector::UISwitches() const {
  return FContext.UISwitches ? FContext.UISwitches() : ReadProductUISwitches();
}

std::string TUIModuleConnector::BannersXml() const {
  const std::string banners = FContext.BannersXml ? FContext.BannersXml() : std::string();
  return banners.empty() ? std::string("<banners/>") : banners;
}

void TUIModuleConnector::UserLogin(std::uint32_t SessionId, bool ChangeInteractiveUserPresent) {
  if (ChangeInteractiveUserPresent) FInteractiveUserPresent = true;
  FSessionId = SessionId;
  FAppStarted = true;
  if (!StartForNewUser(SessionId)) TLogger::Fine("TUIModuleConnector.UserLogin: Can not start UI module");
}

bool TUIModuleConnector::StartForNewUser(std::uint32_t SessionId) {
  // The log is handed to the session's user: the next user of the same file
  // must not read what the last one's UI module wrote. Restarts of the same
  // user's UI module keep it.
  std::remove(LogFileName(SessionId).c_str());
  return StartApplication(SessionId);
}

void TUIModuleConnector::UserLogoff(bool ChangeInteractiveUserPresent) {
  FSessionId = 0;
  FAppStarted = false;
  if (ChangeInteractiveUserPresent) FInteractiveUserPresent = false;
}

void TUIModuleConnector::LostUIModule() {
  if (!FAppStarted.load()) return;
  if (!StartApplication(FSessionId.load())) TLogger::Fine("Lost UI module handler: can not start UI Module");
}

bool TUIModuleConnector::StartApplication(std::uint32_t SessionId) {
  {
    std::lock_guard lock(FKeysLock);
    FSupervision[SessionId].Attempted = true;
  }
  if (FContext.ServiceListening && !FContext.ServiceListening()) {
    TLogger::Fine("Start UI module: not while the local link does not listen");
    return false;
  }
  if (ShuttingDown()) return false;
  std::lock_guard starting(FStartLock);
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(FKeysLock);
    // One UI module per session: the one we follow still runs.
    if (FLaunches.count(SessionId) > 0) return true;
    const auto found = FSupervision.find(SessionId);
    if (found != FSupervision.end() && found->second.NextPause.count() > 0 && now < found->second.NextStart) {
      return false;
    }
  }
  platform::TLaunchRequest request;
  request.Program = FProgramPath;
  const int port = FContext.ListenerPort ? FContext.ListenerPort() : kDefaultListenerPort;
  request.Arguments = {std::to_string(port), std::to_string(SessionId)};
  request.SessionId = SessionId;
  request.UserFiles = {LogFileName(SessionId)};
  // The lock screen must not be the process the kernel ends first.
  request.ShieldFromMemoryKiller = true;
  request.NeedsDisplay = true;
  // Out of the user's reach: its own account, its own folder.
  request.Account = FContext.Account.empty() ? DeskAccount() : FContext.Account;
  request.RuntimeFolder =
      fmt::format("{}{}", FContext.RuntimeFolder.empty() ? DeskRuntimeFolder() : FContext.RuntimeFolder, SessionId);
  // Covered before it asks the service anything: a silent service must not
  // leave the screen open.
  if (const auto status = StatusToHold(SessionId)) {
    request.Environment.push_back(std::string(kDeskStartLockVariable) + "=" + LockedStatusName(*status));
  }

  // A session keeps its key across restarts of its UI module. The key is drawn
  // at the session's first start and forgotten when the session's UI module is
  // stopped.
  bool drawn = false;
  try {
    std::lock_guard lock(FKeysLock);
    auto& slot = FKeys[SessionId];
    if (slot.empty()) {
      slot = locallink::NewLinkKey();
      drawn = true;
    }
    request.SecretInput = slot;
  } catch (const std::exception& e) {
    TLogger::Warning(std::string("Start UI module: can not start process ") + e.what());
    return false;
  }

  try {
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(request.RuntimeFolder).parent_path(), ignored);
    // The UI module's command server listens on a socket bound here, which only
    // root can connect to: the service knows it before the UI module starts,
    // and nobody else can take it or reach it.
    const platform::TUnixListener listener(locallink::CommandSocketPath(SessionId), std::nullopt);
    request.ListeningSocket = listener.Descriptor();
    auto& processes = platform::Current().Processes();
    int pid = 0;
    try {
      pid = processes.Launch(request);
    } catch (const platform::SessionNotReady&) {
      throw;
    } catch (const platform::PlatformError& e) {
      // A log file that cannot be made (a full disk) never keeps the lock screen away.
      if (std::string(e.what()).find(LogFileName(SessionId)) == std::string::npos) throw;
      TLogger::Warning(fmt::format("The UI module of session {} is started without its log file: {}", SessionId,
                                   e.what()));
      request.UserFiles.clear();
      pid = processes.Launch(request);
    }
    Forget(*request.SecretInput);
    TLaunch launch{.Pid = pid, .Socket = listener.Path()};
    {
      // Recorded before it is followed: an end seen at once must find it.
      std::lock_guard lock(FKeysLock);
      launch.CounterAtStart = FCommandCounters[SessionId];
      FLaunches[SessionId] = launch;
      FAwaitingDisplay.erase(SessionId);
      auto& supervision = FSupervision[SessionId];
      if (supervision.Pending) supervision.PendingSince = now;
      // Nothing holds until the new one says so.
      supervision.Held = false;
      supervision.NotHeldCounted = false;
    }
    const platform::TFollowed followed =
        processes.Follow(pid, [this, SessionId, pid] { Ended(SessionId, pid); });
    {
      std::lock_guard lock(FKeysLock);
      if (const auto found = FLaunches.find(SessionId); found != FLaunches.end() && found->second.Pid == pid) {
        found->second.Ticket = followed.Ticket;
        found->second.StartTime = followed.StartTime;
      }
    }
    // Commands go to the new UI module's socket at once; no port of an earlier
    // one is used meanwhile.
    if (FContext.SupportMultipleSessions) {
      if (FContext.Sessions != nullptr) {
        if (const auto session = FContext.Sessions->GetUserSessionBySessionId(SessionId)) session->SetPort(-1);
      }
    } else if (SessionId == FSessionId.load()) {
      FUIModulePort = -1;
    }
    TLogger::Finest(
        fmt::format("Start UI module: all right (pid {}, session {}, socket {})", pid, SessionId, launch.Socket));
    return true;
  } catch (const platform::SessionNotReady& e) {
    // The monitor's next round tries again; said once per session.
    if (drawn) ForgetSessionKey(SessionId);
    Forget(*request.SecretInput);
    bool first = false;
    {
      std::lock_guard lock(FKeysLock);
      first = FAwaitingDisplay.insert(SessionId).second;
    }
    if (first) TLogger::Info(fmt::format("Start UI module: session {} waits for its display ({})", SessionId, e.what()));
    return false;
  } catch (const std::exception& e) {
    if (drawn) ForgetSessionKey(SessionId);
    Forget(*request.SecretInput);
    PostponeStart(SessionId, std::string("Start UI module: can not start process ") + e.what());
    return false;
  }
}

void TUIModuleConnector::NoteLockHoldsNoInput(std::uint32_t SessionId) {
  {
    std::lock_guard lock(FKeysLock);
    if (!FUnheldLocks.insert(SessionId).second) return;
  }
  const std::string text = fmt::format(
      "Session {} is a Wayland session: its lock screen shows but cannot hold keyboard and mouse. A lock that "
      "holds needs an Xorg session (choose it in the display manager)",
      SessionId);
  TLogger::Warning(text);
  ReportToEventLog(text);
}

bool TUIModuleConnector::LockHoldsInput(std::uint32_t SessionId) const {
  std::lock_guard lock(FKeysLock);
  return FUnheldLocks.count(SessionId) == 0;
}

void TUIModuleConnector::ForgetSessionKey(std::uint32_t SessionId) {
  std::lock_guard lock(FKeysLock);
  FUnheldLocks.erase(SessionId);
  const auto found = FKeys.find(SessionId);
  if (found == FKeys.end()) return;
  Forget(found->second);
  FKeys.erase(found);
}

std::uint64_t TUIModuleConnector::CommandCounterAtStart(std::uint32_t SessionId) const {
  std::lock_guard lock(FKeysLock);
  if (const auto launch = FLaunches.find(SessionId); launch != FLaunches.end()) return launch->second.CounterAtStart;
  const auto counter = FCommandCounters.find(SessionId);
  return counter == FCommandCounters.end() ? 0 : counter->second;
}

std::optional<TBytes> TUIModuleConnector::SessionKey(std::uint32_t SessionId) const {
  std::lock_guard lock(FKeysLock);
  const auto found = FKeys.find(SessionId);
  if (found == FKeys.end() || found->second.empty()) return std::nullopt;
  return found->second;
}

bool TUIModuleConnector::RecordUIModulePort(std::uint32_t SessionId, int Port) {
  if (Port < 0 || Port > 65535) return false;
  bool ours = false;
  {
    std::lock_guard lock(FKeysLock);
    auto& supervision = FSupervision[SessionId];
    supervision.Reached = true;
    supervision.NextPause = std::chrono::milliseconds(0);
    supervision.ToldNotReaching = false;
    // A message waiting for this screen goes right after this answer.
    if (const auto notice = FNotices.find(SessionId); notice != FNotices.end()) notice->second.Due = true;
    if (const auto launch = FLaunches.find(SessionId); launch != FLaunches.end()) {
      launch->second.Reached = true;
      // Ours listens where we bound its socket (one that never ran, as the
      // simulated station's made-up programs, is not followed): its commands go
      // there, whatever port it names.
      if (launch->second.Ticket != 0 && !launch->second.Socket.empty()) {
        ours = true;
      } else if (launch->second.Ticket != 0 && launch->second.Port != Port) {
        TLogger::Info(fmt::format("UI module port {} of session {} not recorded: its UI module listens on {}", Port,
                                  SessionId, launch->second.Port));
        return false;
      }
    }
  }
  // Its lock is asked after, and a waiting message sent, at once.
  WakeSupervisor();
  if (ours) return true;
  if (Port == 0) Port = locallink::kFirstUIPort;
  if (FContext.SupportMultipleSessions) {
    if (FContext.Sessions == nullptr) return false;
    const auto session = FContext.Sessions->GetUserSessionBySessionId(SessionId);
    if (!session) return false;
    session->SetPort(Port);
    return true;
  }
  // Another session's UI module must not draw the console's commands to itself.
  if (SessionId != FSessionId.load()) {
    TLogger::Fine(
        fmt::format("UI module port {} of session {} not recorded: the console's UI module runs in "
                    "session {}",
                    Port, SessionId, FSessionId.load()));
    return false;
  }
  FUIModulePort = Port;
  return true;
}

void TUIModuleConnector::Kill(const platform::TProcessEntry& AProcess) {
  try {
    if (!platform::Current().Processes().Kill(AProcess.Pid, AProcess.StartTime, FContext.KillWaitMs)) {
      TLogger::Fine(fmt::format("UI module {} did not end", AProcess.Pid));
    }
  } catch (const std::exception& e) {
    TLogger::Fine(fmt::format("Can not end UI module {} - {}", AProcess.Pid, e.what()));
  }
}

void TUIModuleConnector::Kill(int APid, std::uint64_t AStartTime) {
  try {
    if (!platform::Current().Processes().Kill(APid, AStartTime, FContext.KillWaitMs)) {
      TLogger::Fine(fmt::format("UI module {} did not end", APid));
    }
  } catch (const std::exception& e) {
    TLogger::Fine(fmt::format("Can not end UI module {} - {}", APid, e.what()));
  }
}

void TUIModuleConnector::StopApplication(const std::vector<platform::TProcessEntry>& AProcesses) {
  std::vector<std::uint32_t> followed;
  {
    std::lock_guard lock(FKeysLock);
    for (const auto& [session, launch] : FLaunches) followed.push_back(session);
  }
  for (const std::uint32_t session : followed) EndLaunch(session);
  for (const auto& process : AProcesses) {
    if (process.Path == FProgramPath) Kill(process);
  }
}

void TUIModuleConnector::StopUIModule(std::uint32_t SessionId) {
  ForgetSessionKey(SessionId);
  EndLaunch(SessionId);
  ForgetSession(SessionId);
  try {
    std::vector<platform::TProcessEntry> session;
    for (const auto& process : platform::Current().Processes().List()) {
      if (process.SessionId == SessionId) session.push_back(process);
    }
    for (const auto& process : session) {
      if (process.Path == FProgramPath) Kill(process);
    }
    // The session's helper programs (the messenger, the countdown notifier) go with it.
    TApplicationUtils::StopApplication(session, platform::Folders::ProgramFolder(), FContext.KillWaitMs);
  } catch (const std::exception& e) {
    TLogger::Fine(std::string("Can not list the processes - ") + e.what());
  }
}

void TUIModuleConnector::StopAllUIModules() {
  try {
    StopApplication(platform::Current().Processes().List());
  } catch (const std::exception& e) {
    TLogger::Fine(std::string("Can not list the processes - ") + e.what());
  }
}

}  // namespace kestrum
