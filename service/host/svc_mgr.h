#pragma once
// The service framework: a service application owning its services, a service
// thread per service that handles the control requests one at a time, the
// dispatcher that runs them, and the status reports to the service manager.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/termination.h"
#include "service/host/task_queue.h"

namespace kestrum {

enum TCurrentStatus { csStopped, csStartPending, csStopPending, csRunning, csContinuePending, csPausePending, csPaused };
enum TServiceType { stWin32, stDevice, stFileSystem };
enum TStartType { stBoot, stSystem, stAuto, stManual, stDisabled };
enum TErrorSeverity { esIgnore, esNormal, esSevere, esCritical };

// Control codes and what the service accepts.
inline constexpr std::uint32_t SERVICE_CONTROL_STOP = 1;
inline constexpr std::uint32_t SERVICE_CONTROL_PAUSE = 2;
inline constexpr std::uint32_t SERVICE_CONTROL_CONTINUE = 3;
inline constexpr std::uint32_t SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr std::uint32_t SERVICE_CONTROL_SHUTDOWN = 5;
inline constexpr std::uint32_t SERVICE_CONTROL_POWEREVENT = 0x0D;
inline constexpr std::uint32_t SERVICE_CONTROL_SESSIONCHANGE = 0x0E;
inline constexpr std::uint32_t SERVICE_ACCEPT_STOP = 0x01;
inline constexpr std::uint32_t SERVICE_ACCEPT_PAUSE_CONTINUE = 0x02;
inline constexpr std::uint32_t SERVICE_ACCEPT_SHUTDOWN = 0x04;
inline constexpr std::uint32_t SERVICE_ACCEPT_POWEREVENT = 0x40;
inline constexpr std::uint32_t SERVICE_ACCEPT_SESSIONCHANGE = 0x80;

// The event word carried with a control: session id * 100 + event type for a
// session change, the event type for a power event, 0 otherwise.
std::int32_t MakeEventWord(std::uint32_t AControl, std::uint32_t AEventType, std::uint32_t ASessionId);
// Splits a session-change word with signed division: {event type, session id}.
std::pair<int, std::int32_t> SplitSessionEventWord(std::int32_t AWord);

// Writes to the system's event log under one source.
class TEventLogger {
 public:
  explicit TEventLogger(std::string AName) : FName(std::move(AName)) {}
  void LogMessage(const std::string& Message, std::uint32_t EventType = 1, int Category = 0, std::uint32_t ID = 0);
  const std::string& Name() const { return FName; }

 private:
  std::string FName;
};

class TService;

// What the service manager was last told.
struct TServiceStatusReport {
  TCurrentStatus State = csStopped;
  std::uint32_t ControlsAccepted = 0;
  std::uint32_t CheckPoint = 0;
  std::uint32_t WaitHint = 0;
  std::uint32_t ExitCode = 0;
  std::uint32_t ServiceSpecificExitCode = 0;
};

class TServiceThread {
 public:
  explicit TServiceThread(TService& AService);
  ~TServiceThread();
  void Start();
  void WaitFor();
  // Ends the control loop after the request being handled.
  void Terminate();
  bool Terminated() const { return FTerminated.load(); }
  void Post(std::uint32_t AControl, std::int32_t AWord);
  // Handles queued requests: blocking until terminated when AWait, else until the queue is empty.
  void ProcessRequests(bool WaitForMessage);

 private:
  void Execute();
  void HandleControl(std::uint32_t AControl, std::int32_t AWord);

  TService& FService;
  std::mutex FLock;
  std::condition_variable FWake;
  std::deque<std::pair<std::uint32_t, std::int32_t>> FQueue;
  std::atomic<bool> FTerminated{false};
  std::thread FThread;
};

class TServiceApplication;

class TService {
 public:
  using TStartEvent = std::function<void(TService& Sender, bool& Started)>;
  using TStopEvent = std::function<void(TService& Sender, bool& Stopped)>;
  using TServiceEvent = std::function<void(TService& Sender)>;

  TService(TServiceApplication& AOwner, std::string AName);
  virtual ~TService();

  const std::string& Name() const { return FName; }
  const std::string& DisplayName() const { return FDisplayName.empty() ? FName : FDisplayName; }
  void SetDisplayName(std::string Value) { FDisplayName = std::move(Value); }
  std::string Description;
  // Run as "<executable> <arguments>" once the service has stopped; none: nothing.
  std::vector<std::string> StopPostArguments;
  bool AllowStop() const { return FAllowStop; }
  bool AllowPause() const { return FAllowPause; }
  void SetAllowPause(bool Value) { FAllowPause = Value; }
  TStartType StartType() const { return FStartType; }
  TServiceType ServiceType() const { return FServiceType; }
  TErrorSeverity ErrorSeverity() const { return FErrorSeverity; }
  TCurrentStatus Status() const;
  int ParamCount() const { return static_cast<int>(FParams.size()); }
  std::string GetParam(int Index) const { return FParams.at(static_cast<std::size_t>(Index)); }
  bool Terminated() const { return FServiceThread ? FServiceThread->Terminated() : false; }
  TServiceThread* ServiceThread() { return FServiceThread.get(); }
  std::uint32_t ErrCode() const { return FErrCode; }
  void SetErrCode(std::uint32_t Value) { FErrCode = Value; }
  std::uint32_t Win32ErrCode() const { return FWin32ErrorCode; }
  void SetWin32ErrCode(std::uint32_t Value) { FWin32ErrorCode = Value; }
  TEventLogger& EventLogger();

  // Events. Assigning OnStop allows stop, OnPause or OnContinue allows pause.
  void SetOnStart(TStartEvent Value) { FOnStart = std::move(Value); }
  void SetOnStop(TStopEvent Value) { FOnStop = std::move(Value); FAllowStop = true; }
  void SetOnPause(TStopEvent Value) { FOnPause = std::move(Value); FAllowPause = true; }
  void SetOnContinue(TStopEvent Value) { FOnContinue = std::move(Value); FAllowPause = true; }
  void SetOnShutdown(TServiceEvent Value) { FOnShutdown = std::move(Value); }
  void SetOnExecute(TServiceEvent Value) { FOnExecute = std::move(Value); }
  TServiceEvent BeforeInstall, AfterInstall, BeforeUninstall, AfterUninstall;

  // The control handler: computes the event word and posts the control to the
  // service thread. Always answers 0, so suspend queries are granted.
  std::uint32_t ControlHandler(std::uint32_t AControl, std::uint32_t AEventType, std::uint32_t ASessionId);

  // Runs on the dispatcher: registers the control sources, then HandleStart.
  void RunServiceMain(const std::vector<std::string>& AArgs);

  virtual void HandleSessionChange(int /*EventType*/, std::uint32_t /*SessionId*/) {}
  virtual void HandlePowerEvent(int /*EventType*/) {}
  void HandleStart();
  bool HandleStop();
  bool HandlePause();
  bool HandleContinue();
  void HandleInterrogate();
  void HandleShutdown();
  virtual bool HandleCustomControl(std::uint32_t /*ACode*/) { return true; }

  void ReportStatus();
  const TServiceStatusReport& LastReport() const { return FLastReport; }
  void LogMessage(const std::string& Message, std::uint32_t EventType = 1, int Category = 0, std::uint32_t ID = 0);
  void SetStatus(TCurrentStatus Value);

  // The system is shutting down: the handler runs once; a stop signal that follows
  // ends the process without the stop sequence.
  void SetSystemShutdownHandler(std::function<void()> Handler) { FSystemShutdownHandler = std::move(Handler); }

 protected:
  // The sources of control requests: the stop signals and the session monitor.
  virtual void RegisterControlSources();
  virtual void UnregisterControlSources();

 private:
  friend class TServiceThread;
  void DoStart(bool& Started);

  TServiceApplication& FOwner;
  std::string FName;
  std::string FDisplayName;
  bool FAllowStop = true;
  bool FAllowPause = true;
  TErrorSeverity FErrorSeverity = esNormal;
  TServiceType FServiceType = stWin32;
  TStartType FStartType = stAuto;
  std::uint32_t FErrCode = 0;
  std::uint32_t FWin32ErrorCode = 0;
  std::uint32_t FWaitHint = 5000;
  std::vector<std::string> FParams;
  std::unique_ptr<TEventLogger> FEventLogger;
  std::unique_ptr<TServiceThread> FServiceThread;
  mutable std::mutex FStatusLock;
  TCurrentStatus FStatus = csStopped;
  TServiceStatusReport FLastReport;
  TStartEvent FOnStart;
  TStopEvent FOnStop, FOnPause, FOnContinue;
  TServiceEvent FOnShutdown, FOnExecute;
  std::function<void()> FSystemShutdownHandler;
  std::atomic<bool> FSystemShuttingDown{false};
  platform::TTerminationWatcher FTerminationWatcher;
  bool FSessionMonitorStarted = false;
};

class TServiceApplication {
 public:
  TServiceApplication(std::vector<std::string> AArgs);
  ~TServiceApplication();

  void Initialize();
  bool Installing() const;
  void SetTitle(std::string Value) { FTitle = std::move(Value); }
  const std::string& Title() const { return FTitle; }
  bool DelayInitialize() const { return FDelayInitialize; }
  TEventLogger& EventLogger() { return FEventLogger; }

  // Services are owned by the application, created in the order of calls.
  template <typename T>
  T& CreateForm() {
    auto service = std::make_unique<T>(*this);
    T& ref = *service;
    FServices.push_back(std::move(service));
    return ref;
  }
  int ServiceCount() const { return static_cast<int>(FServices.size()); }
  TService& Service(int Index) { return *FServices.at(static_cast<std::size_t>(Index)); }

  // Install, remove, or run the services until they have all stopped. Answers
  // the process's exit code.
  int Run();
  // The main thread's task queue: synchronised calls run here.
  TTaskQueue& MainThread() { return FMainThread; }

  // Installs or removes every service; messages go to the console unless silent.
  // Answers whether every service succeeded.
  bool InstallServices(bool Install, bool Silent);

  // A switch of the command line ("INSTALL", "SILENT", ...), without case.
  bool HasSwitch(std::string_view ASwitch) const;

 private:

  std::vector<std::string> FArgs;
  TEventLogger FEventLogger;
  bool FDelayInitialize = false;
  bool FInitialized = false;
  std::string FTitle;
  std::vector<std::unique_ptr<TService>> FServices;
  TTaskQueue FMainThread;
};

}  // namespace kestrum
