/*
 * Hosts services on top of the platform layer in the manner of a service control manager.
 * TServiceApplication::Run either installs or uninstalls according to its switches, or starts a
 * dispatcher thread that runs each service's RunServiceMain while the calling thread runs the main
 * loop. Control sources such as the termination watcher and the session monitor call
 * ControlHandler. ControlHandler packs each event into a word and posts it to the TServiceThread
 * queue. That thread runs the start, then handles requests until it is terminated. ReportStatus
 * mirrors every status change to the platform.
 */
#include "service/host/svc_mgr.h"

#include <fmt/format.h>

#include <cstdlib>
#include <iostream>

#include "common/logger.h"
#include "common/utils.h"
#include "platform/platform.h"

namespace kestrum {

namespace {

platform::TServiceState ToManagerState(TCurrentStatus AStatus) {
  // The mapping is by position: each platform state's value is the status value plus one, so both
  // enums must list their states in the same order.
  return static_cast<platform::TServiceState>(static_cast<int>(AStatus) + 1);
}

bool IsPending(TCurrentStatus AStatus) {
  return AStatus == csStartPending || AStatus == csStopPending || AStatus == csContinuePending ||
         AStatus == csPausePending;
}

const char* StatusText(TCurrentStatus AStatus) {
  switch (AStatus) {
    case csStopped: return "stopped";
    case csStartPending: return "starting";
    case csStopPending: return "stopping";
    case csRunning: return "running";
    case csContinuePending: return "continuing";
    case csPausePending: return "pausing";
    case csPaused: return "paused";
  }
  return "";
}

std::string ExecutableName() {
  const std::string path = platform::Folders::ExecutablePath();
  const auto slash = path.rfind('/');
  // A path with no '/' is returned whole; "/a/b/prog" gives "prog".
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// A session change packs the session id times 100 plus the event type, so session 7 with event 5
// gives 705. The packing only splits back correctly while the event type is below 100 and the
// product fits in 32 bits.
std::int32_t MakeEventWord(std::uint32_t AControl, std::uint32_t AEventType, std::uint32_t ASessionId) {
  if (AControl == SERVICE_CONTROL_SESSIONCHANGE) {
    return static_cast<std::int32_t>(ASessionId * 100u + AEventType);
  }
  if (AControl == SERVICE_CONTROL_POWEREVENT) return static_cast<std::int32_t>(AEventType);
  return 0;
}

// 705 splits into {5, 7}.
std::pair<int, std::int32_t> SplitSessionEventWord(std::int32_t AWord) { return {AWord % 100, AWord / 100}; }

void TEventLogger::LogMessage(const std::string& Message, std::uint32_t /*EventType*/, int /*Category*/,
                              std::uint32_t ID) {
  // Failures of the platform event log are dropped, so logging never raises into control handling.
  try {
    platform::Current().EventLog().ReportError(FName, ID, Message);
  } catch (const std::exception&) {
  }
}

// ---- TServiceThread

TServiceThread::TServiceThread(TService& AService) : FService(AService) {}

// Joining here keeps std::thread's destructor from terminating the process when nobody waited for
// the thread.
TServiceThread::~TServiceThread() {
  if (FThread.joinable()) FThread.join();
}

void TServiceThread::Start() { FThread = std::thread([this] { Execute(); }); }

void TServiceThread::WaitFor() {
  if (FThread.joinable()) FThread.join();
}

void TServiceThread::Terminate() {
  std::lock_guard lock(FLock);
  // Only sets the flag. The thread leaves its waiting loop at the next wake, and Execute then
  // drains what is still queued.
  FTerminated = true;
  FWake.notify_all();
}

void TServiceThread::Post(std::uint32_t AControl, std::int32_t AWord) {
  std::lock_guard lock(FLock);
  FQueue.emplace_back(AControl, AWord);
  FWake.notify_all();
}

void TServiceThread::Execute() {
  bool started = false;
  try {
    // A throwing start handler is logged and the thread ends without reaching Running; HandleStart
    // then reports Stopped.
    FService.DoStart(started);
  } catch (const std::exception& e) {
    FService.LogMessage(fmt::format("Service failed on {}: {}", "start", e.what()));
    return;
  }
  if (!started) return;
  try {
    FService.SetStatus(csRunning);
    // A set FOnExecute replaces the waiting loop. Requests queued while it runs are handled only
    // by the draining pass after it returns.
    if (FService.FOnExecute) {
      FService.FOnExecute(FService);
    } else {
      ProcessRequests(true);
    }
    // Handles requests posted up to termination without waiting; for example, a session change
    // queued behind the stop is still delivered.
    ProcessRequests(false);
  } catch (const std::exception& e) {
    FService.LogMessage(fmt::format("Service failed on {}: {}", "execute", e.what()));
  }
}

void TServiceThread::ProcessRequests(bool WaitForMessage) {
  for (;;) {
    std::pair<std::uint32_t, std::int32_t> message;
    {
      std::unique_lock lock(FLock);
      if (WaitForMessage) {
        FWake.wait(lock, [this] { return FTerminated.load() || !FQueue.empty(); });
        // Termination wins over a non-empty queue here; what is left is drained later by the
        // non-waiting pass.
        if (FTerminated) return;
      }
      if (FQueue.empty()) return;
      message = FQueue.front();
      FQueue.pop_front();
    }
    // The handler runs outside the lock, so Post can keep queuing while it runs.
    HandleControl(message.first, message.second);
  }
}

void TServiceThread::HandleControl(std::uint32_t AControl, std::int32_t AWord) {
  // Indexed by the control code, assuming codes 1 to 5 are stop, pause, continue, interrogate and
  // shutdown in that order.
  static const char* const kWords[] = {"", "stop", "pause", "continue", "interrogate", "shutdown"};
  const TCurrentStatus previous = FService.Status();
  bool result = true;
  try {
    switch (AControl) {
      case SERVICE_CONTROL_STOP: result = FService.HandleStop(); break;
      case SERVICE_CONTROL_PAUSE: result = FService.HandlePause(); break;
      case SERVICE_CONTROL_CONTINUE: result = FService.HandleContinue(); break;
      case SERVICE_CONTROL_INTERROGATE: FService.HandleInterrogate(); break;
      case SERVICE_CONTROL_SHUTDOWN: FService.HandleShutdown(); break;
      case SERVICE_CONTROL_POWEREVENT: FService.HandlePowerEvent(AWord); break;
      case SERVICE_CONTROL_SESSIONCHANGE: {
        const auto [eventType, sessionId] = SplitSessionEventWord(AWord);
        FService.HandleSessionChange(eventType, static_cast<std::uint32_t>(sessionId));
        break;
      }
      default: result = FService.HandleCustomControl(AControl); break;
    }
    // A refused request restores the earlier status; for example, OnStop setting its flag false
    // turns StopPending back into Running.
    if (!result) FService.SetStatus(previous);
  } catch (const std::exception& e) {
    // After a failed shutdown the status stays StopPending, since HandleShutdown has already
    // terminated the thread.
    if (AControl != SERVICE_CONTROL_SHUTDOWN) FService.SetStatus(previous);
    if (AControl >= 1 && AControl <= 5) {
      FService.LogMessage(fmt::format("Service failed on {}: {}", kWords[AControl], e.what()));
    } else {
      FService.LogMessage(fmt::format("Service failed in custom message({}): {}", AControl, e.what()));
    }
  }
}

// ---- TService

TService::TService(TServiceApplication& AOwner, std::string AName) : FOwner(AOwner), FName(std::move(AName)) {}

// Stops the watcher and the session monitor so that no callback reaches a destroyed service.
TService::~TService() { UnregisterControlSources(); }

TCurrentStatus TService::Status() const {
  std::lock_guard lock(FStatusLock);
  return FStatus;
}

TEventLogger& TService::EventLogger() {
  if (!FEventLogger) FEventLogger = std::make_unique<TEventLogger>(FName);
  return *FEventLogger;
}

void TService::LogMessage(const std::string& Message, std::uint32_t EventType, int Category, std::uint32_t ID) {
  EventLogger().LogMessage(Message, EventType, Category, ID);
}

void TService::SetStatus(TCurrentStatus Value) {
  {
    std::lock_guard lock(FStatusLock);
    FStatus = Value;
  }
  // ReportStatus takes FStatusLock itself, so it is called after the lock is released.
  ReportStatus();
}

void TService::ReportStatus() {
  TServiceStatusReport report;
  {
    std::lock_guard lock(FStatusLock);
    report.State = FStatus;
    report.WaitHint = FWaitHint;
    // While start is pending no control is accepted. Afterwards shutdown, power and session
    // controls are always accepted, and stop and pause depend on their flags.
    if (FStatus != csStartPending) {
      report.ControlsAccepted = SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_POWEREVENT | SERVICE_ACCEPT_SESSIONCHANGE;
      if (FAllowStop) report.ControlsAccepted |= SERVICE_ACCEPT_STOP;
      if (FAllowPause) report.ControlsAccepted |= SERVICE_ACCEPT_PAUSE_CONTINUE;
    }
    // The checkpoint counts repeated reports of the same pending state: StartPending twice gives
    // 0, then 1. Any other state resets it to 0.
    report.CheckPoint = (IsPending(FStatus) && FStatus == FLastReport.State) ? FLastReport.CheckPoint + 1 : 0;
    // A non-zero FErrCode takes precedence over FWin32ErrorCode.
    if (FErrCode != 0) {
      report.ExitCode = 1066;
      report.ServiceSpecificExitCode = FErrCode;
    } else {
      report.ExitCode = FWin32ErrorCode;
    }
    FLastReport = report;
  }
  try {
    // Only the state and its text reach the platform. A failure goes to the event log instead of
    // being raised.
    platform::Current().ServiceControl().ReportStatus(ToManagerState(report.State), StatusText(report.State));
  } catch (const std::exception& e) {
    LogMessage(e.what());
  }
}

std::uint32_t TService::ControlHandler(std::uint32_t AControl, std::uint32_t AEventType, std::uint32_t ASessionId) {
  const std::int32_t word = MakeEventWord(AControl, AEventType, ASessionId);
  // Controls that arrive while no service thread exists are dropped.
  if (FServiceThread) FServiceThread->Post(AControl, word);
  return 0;
}

void TService::RegisterControlSources() {
  FTerminationWatcher.Start([this](int) {
    // Once the platform has announced a system shutdown, a termination signal ends the process at
    // once, without the stop sequence or destructors.
    if (FSystemShuttingDown) {
      // The system is going down: the server has been told; no stop sequence.
      std::_Exit(0);
    }
    // Otherwise a termination signal becomes an ordinary stop request through the queue.
    ControlHandler(SERVICE_CONTROL_STOP, 0, 0);
  });
  platform::TSessionMonitorCallbacks callbacks;
  callbacks.SessionChange = [this](int eventType, std::uint32_t sessionId) {
    ControlHandler(SERVICE_CONTROL_SESSIONCHANGE, static_cast<std::uint32_t>(eventType), sessionId);
  };
  callbacks.PowerEvent = [this](int eventType) {
    ControlHandler(SERVICE_CONTROL_POWEREVENT, static_cast<std::uint32_t>(eventType), 0);
  };
  callbacks.SystemShutdown = [this] {
    FSystemShuttingDown = true;
    if (FSystemShutdownHandler) FSystemShutdownHandler();
  };
  // Events are missed while the source is away: the station log and the event log say so.
  callbacks.Notice = [this](std::string_view text) {
    TLogger::Warning(text);
    LogMessage(std::string(text));
  };
  try {
    platform::Current().SessionMonitor().Start(std::move(callbacks));
    // The service still runs without session events when the monitor fails to start; the flag lets
    // UnregisterControlSources stop only a monitor that did start.
    FSessionMonitorStarted = true;
  } catch (const std::exception& e) {
    LogMessage(fmt::format("Session notifications are not available: {}", e.what()));
  }
}

void TService::UnregisterControlSources() {
  FTerminationWatcher.Stop();
  if (FSessionMonitorStarted) {
    // Clearing the flag first turns a second call, such as the one in the destructor, into a no-op
    // for the monitor.
    FSessionMonitorStarted = false;
    try {
      platform::Current().SessionMonitor().Stop();
    } catch (const std::exception&) {
    }
  }
}

void TService::RunServiceMain(const std::vector<std::string>& AArgs) {
  FParams.insert(FParams.end(), AArgs.begin(), AArgs.end());
  FServiceThread = std::make_unique<TServiceThread>(*this);
  try {
    RegisterControlSources();
  } catch (const std::exception& e) {
    LogMessage(e.what());
    // Without a thread, ControlHandler drops any control that still arrives.
    FServiceThread.reset();
    return;
  }
  HandleStart();
  UnregisterControlSources();
}

void TService::HandleStart() {
  try {
    SetStatus(csStartPending);
    FServiceThread->Start();
    // Blocks until the service thread has run the service to its end.
    FServiceThread->WaitFor();
  } catch (const std::exception& e) {
    LogMessage(fmt::format("Service failed on {}: {}", "execute", e.what()));
  }
  // Stopped is reported on every path, including a failed start.
  SetStatus(csStopped);
}

void TService::DoStart(bool& Started) {
  // Deferred application initialization happens on the first start.
  if (FOwner.DelayInitialize()) FOwner.Initialize();
  SetStatus(csStartPending);
  // Started begins as true, so the start handler only has to veto.
  Started = true;
  if (FOnStart) FOnStart(*this, Started);
}

bool TService::HandleStop() {
  SetStatus(csStopPending);
  bool stopped = true;
  if (FOnStop) FOnStop(*this, stopped);
  // The thread is terminated only when the handler agreed; a refusal is rolled back by
  // HandleControl.
  if (stopped && FServiceThread) FServiceThread->Terminate();
  return stopped;
}

bool TService::HandlePause() {
  SetStatus(csPausePending);
  bool paused = true;
  if (FOnPause) FOnPause(*this, paused);
  if (paused) SetStatus(csPaused);
  return paused;
}

bool TService::HandleContinue() {
  SetStatus(csContinuePending);
  bool continued = true;
  if (FOnContinue) FOnContinue(*this, continued);
  if (continued) SetStatus(csRunning);
  return continued;
}

void TService::HandleInterrogate() { ReportStatus(); }

void TService::HandleShutdown() {
  SetStatus(csStopPending);
  try {
    if (FOnShutdown) FOnShutdown(*this);
  } catch (...) {
    // Terminates even when the handler throws, then rethrows so that HandleControl logs the
    // failure.
    if (FServiceThread) FServiceThread->Terminate();
    throw;
  }
  if (FServiceThread) FServiceThread->Terminate();
}

// ---- TServiceApplication

TServiceApplication::TServiceApplication(std::vector<std::string> AArgs)
    : FArgs(std::move(AArgs)), FEventLogger(ExecutableName()) {}

TServiceApplication::~TServiceApplication() = default;

void TServiceApplication::Initialize() { FInitialized = true; }

bool TServiceApplication::HasSwitch(std::string_view ASwitch) const {
  // Index 0 is skipped as the program path. "-INSTALL" or "/INSTALL" matches "INSTALL" through
  // SameText, and a lone "-" is ignored.
  for (std::size_t i = 1; i < FArgs.size(); ++i) {
    const std::string& arg = FArgs[i];
    if (arg.size() > 1 && (arg[0] == '-' || arg[0] == '/') && SameText(std::string_view(arg).substr(1), ASwitch)) {
      return true;
    }
  }
  return false;
}

bool TServiceApplication::Installing() const { return HasSwitch("INSTALL") || HasSwitch("UNINSTALL"); }

bool TServiceApplication::InstallServices(bool Install, bool Silent) {
  bool allSucceeded = true;
  auto& control = platform::Current().ServiceControl();
  for (auto& service : FServices) {
    try {
      if (Install) {
        if (service->BeforeInstall) service->BeforeInstall(*service);
        platform::TServiceDefinition definition;
        definition.Name = service->Name();
        definition.DisplayName = service->DisplayName();
        definition.Description = service->Description;
        definition.Executable = platform::Folders::ExecutablePath();
        definition.StopPostArguments = service->StopPostArguments;
        // Only the auto, boot and system start types give auto start.
        definition.AutoStart = service->StartType() == stAuto || service->StartType() == stBoot ||
                               service->StartType() == stSystem;
        control.Install(definition);
        try {
          if (service->AfterInstall) service->AfterInstall(*service);
        } catch (...) {
          // A failing AfterInstall removes the service it just installed and counts as a failed
          // install.
          control.Uninstall(service->Name());
          throw;
        }
      } else {
        if (service->BeforeUninstall) service->BeforeUninstall(*service);
        control.Uninstall(service->Name());
        if (service->AfterUninstall) service->AfterUninstall(*service);
      }
    } catch (const std::exception& e) {
      // One failure does not stop the loop over the remaining services; Run turns the false result
      // into exit code 1.
      allSucceeded = false;
      if (!Silent) {
        std::cout << fmt::format("Service \"{}\" failed to {} with error: \"{}\"", service->DisplayName(),
                                 Install ? "install" : "uninstall", e.what())
                  << std::endl;
      }
    }
  }
  if (allSucceeded && !Silent) {
    std::cout << (Install ? "Service installed successfully" : "Service uninstalled successfully") << std::endl;
  }
  return allSucceeded;
}

int TServiceApplication::Run() {
  const bool silent = HasSwitch("SILENT");
  // INSTALL is checked first, so it wins when both switches are given.
  if (HasSwitch("INSTALL")) return InstallServices(true, silent) ? 0 : 1;
  if (HasSwitch("UNINSTALL")) return InstallServices(false, silent) ? 0 : 1;

  // The dispatcher: runs every service to its end, then ends the main loop.
  std::thread dispatcher([this] {
    // Services run one after another: the next starts only when the previous RunServiceMain
    // returns.
    for (auto& service : FServices) {
      service->RunServiceMain({service->Name()});
    }
    // Ends the main loop only after every service has finished, so Run can join the dispatcher and
    // return.
    FMainThread.Quit();
  });
  // Tasks handed to the main thread run in this loop; their exceptions go to the event log under
  // the executable's name.
  FMainThread.Run([this](const std::exception& e) { FEventLogger.LogMessage(e.what()); });
  dispatcher.join();
  return 0;
}

}  // namespace kestrum
