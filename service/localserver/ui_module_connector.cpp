#include "service/localserver/ui_module_connector.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "common/logger.h"
#include "common/logger_handlers.h"
#include "common/utils.h"
#include "platform/folders.h"
#include "platform/platform.h"
#include "service/sessions/user_session.h"

namespace kestrum {

namespace {

constexpr const char* kProgramName = "stationdesk";
// The listener port's default in the settings, for a context without one.
constexpr int kDefaultListenerPort = 8087;

// The product-key values the UI module reads: its switches, then the log file's.
constexpr const char* kUISwitchNames[] = {
    "NoShowSpaceMessage", "ShowOnlyStationName", "EnableLogoffOption", "InstructorDashboard",
    "HideShutdownButton", "ShowLogoffButton",    "loglevel",           "MaxFileLogSize",
    "NoLogDate",
};

void Forget(TBytes& AKey) { std::fill(AKey.begin(), AKey.end(), std::uint8_t{0}); }

}  // namespace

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

TUIModuleConnector::TUIModuleConnector(TUIModuleConnectorContext AContext)
    : FContext(std::move(AContext)),
      FProgramPath(FContext.ProgramPath.empty() ? platform::Folders::ProgramFolder() + kProgramName
                                                : FContext.ProgramPath) {}

TUIModuleConnector::~TUIModuleConnector() {
  Shutdown();
  std::lock_guard lock(FKeysLock);
  for (auto& [session, key] : FKeys) Forget(key);
}

void TUIModuleConnector::Shutdown() {
  {
    std::lock_guard lock(FShutdownLock);
    FShutdown = true;
  }
  FShutdownSignal.notify_all();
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
  if (FContext.ServiceListening && !FContext.ServiceListening()) {
    TLogger::Fine("Start UI module: not while the web-server does not listen");
    return false;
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

  // A session keeps its key across restarts of its UI module: a start that
  // turns out to be a second instance (which ends at once) must not take the
  // key away from the one that runs. The key is drawn at the session's first
  // start and forgotten when the session's UI module is stopped.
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
    const int pid = platform::Current().Processes().Launch(request);
    Forget(*request.SecretInput);
    TLogger::Finest(fmt::format("Start UI module: all right (pid {}, session {})", pid, SessionId));
    std::lock_guard lock(FKeysLock);
    FAwaitingDisplay.erase(SessionId);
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
    if (first) TLogger::Info(fmt::format("Start UI module: session {} waits for its display", SessionId));
    return false;
  } catch (const std::exception& e) {
    if (drawn) ForgetSessionKey(SessionId);
    Forget(*request.SecretInput);
    TLogger::Warning(std::string("Start UI module: can not start process ") + e.what());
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

std::optional<TBytes> TUIModuleConnector::SessionKey(std::uint32_t SessionId) const {
  std::lock_guard lock(FKeysLock);
  const auto found = FKeys.find(SessionId);
  if (found == FKeys.end() || found->second.empty()) return std::nullopt;
  return found->second;
}

bool TUIModuleConnector::RecordUIModulePort(std::uint32_t SessionId, int Port) {
  if (Port == 0) Port = locallink::kFirstUIPort;
  if (Port < 0 || Port > 65535) return false;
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

void TUIModuleConnector::StopApplication(const std::vector<platform::TProcessEntry>& AProcesses) {
  for (const auto& process : AProcesses) {
    if (process.Path == FProgramPath) Kill(process);
  }
}

void TUIModuleConnector::StopUIModule(std::uint32_t SessionId) {
  ForgetSessionKey(SessionId);
  try {
    for (const auto& process : platform::Current().Processes().List()) {
      if (process.SessionId == SessionId && process.Path == FProgramPath) Kill(process);
    }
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
