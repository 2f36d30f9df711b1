/*
 * Builds the station service's single service object and drives its life. The constructor creates
 * every worker (settings, console locker, session list, journal, application state, servers,
 * pinger, application monitor) in dependency order and joins them through callbacks. Start brings
 * them up once, in order. Session events route logons and logoffs into the journal, the locks and
 * the UI modules. Stop tells the server it is stopping, stops and joins every worker, and ends the
 * user programs. FSeams holds the replaceable actions; each call site checks its seam before using
 * it.
 */
#include "service/host/main_service.h"

#include <fmt/format.h>

#include <chrono>

#include "common/communication.h"
#include "common/file_log_controller.h"
#include "common/logger.h"
#include "common/logger_handlers.h"
#include "common/power_utils.h"
#include "common/server_uri.h"
#include "common/utils.h"
#include "common/win_utils.h"
#include "platform/platform.h"
#include "service/localserver/application_utils.h"
#include "service/localserver/local_listeners.h"

namespace kestrum {

namespace {
// gInstanceLock guards creation and release; gInstance owns the object; gExisting is an atomic
// copy of its address that can be read without the lock.
std::mutex gInstanceLock;
std::unique_ptr<TMainService> gInstance;
std::atomic<TMainService*> gExisting{nullptr};

const char* TrueFalse(bool value) { return value ? "True" : "False"; }

// The request sent to the server as the service stops.
constexpr const char* kTurningOffRequest =
    "<?xml version=\"1.0\"?><request><command><name>i_am_turning_off</name></command></request>";
}  // namespace

// The fast path reads gExisting without locking. Otherwise the object is created under the lock,
// so two threads that both miss the fast path still get one object: the second finds gInstance
// already set.
TMainService& TMainService::Instance() {
  if (auto* existing = gExisting.load()) return *existing;
  std::lock_guard lock(gInstanceLock);
  if (!gInstance) {
    gInstance.reset(new TMainService());
    gExisting = gInstance.get();
  }
  return *gInstance;
}

// gExisting is cleared first, so Existing returns null from then on. The object is destroyed when
// instance leaves the block, after the lock is released, so its destructor runs without
// gInstanceLock held.
void TMainService::ReleaseInstance() {
  std::unique_ptr<TMainService> instance;
  {
    std::lock_guard lock(gInstanceLock);
    gExisting = nullptr;
    instance = std::move(gInstance);
  }
}

// Never creates the object: it is null before the first Instance call and after ReleaseInstance.
// The power hooks depend on this.
TMainService* TMainService::Existing() { return gExisting.load(); }

// Order matters: later members take pointers or references to earlier ones. The settings come
// before everything, the locker before its UI hooks, the journal before the application state, the
// state link before the request handlers, and the socket connector before the pinger.
TMainService::TMainService() {
  TLogger::Fine("Creating everything");
  TLogger::Fine(fmt::format("Event created {}", reinterpret_cast<std::uintptr_t>(&FStartedEvent)));
  FSettings = std::make_unique<TSettings>();

  FStationType = TTSUtils::GetStationType();
  // Any station type other than stRegular gets a per-session list (FUserSessions). On a regular
  // station it stays null, and only the console's locker is used.
  FSupportMultipleSessions = FStationType != stRegular;
  TLogger::Fine(fmt::format("Support multiple sessions - {}", TrueFalse(FSupportMultipleSessions)));

  FAuthorize = std::make_unique<TAuthorizePlugin>();
  FCustomAuthentificationEnabled = CustomLogonInForce();
  // Session limits stay off until Start reads them from the settings.
  FEnableSessionLimit = false;
  FRealMultiSession = TTSUtils::IsTSEnabled();
  FVDIType = TTSUtils::GetVDIType();
  TLogger::Fine(fmt::format("Custom logon enabled -{}", TrueFalse(FCustomAuthentificationEnabled)));
  InitOSVersion();
  if (FSupportMultipleSessions) FUserSessions = std::make_unique<TUserSessionsList>(FStationType);

  FLocker = std::make_unique<TLocker>();
  CreateKeptLockStatus();
  CreateSocketErrorCounter();
  CreateConsoleSwitch();
  CreateUIModuleConnector();
  CreateMessageLogout();
  CreateSessionLimit();
  // The console's hooks: every lock change updates the console switch before the UI modules hear
  // of it.
  TLockerUIModule console;
  console.SetLocked = [this](TLockedStatus Value, const std::string& Hostname) {
    UpdateConsoleSwitch({FLocker.get(), Value});
    FUIModuleConnector->DoCommandSetLocked(Value, Hostname);
  };
  console.InteractiveUserPresent = [this] { return FUIModuleConnector->InteractiveUserPresent(); };
  console.SupportMultipleSessions = FSupportMultipleSessions;
  KeepLockHooks(console, std::nullopt);
  FLocker->SetUIModule(std::move(console));
  if (FUserSessions) {
    FUserSessions->SetLockerUIModule(TLockerUIModule{
        .SetLocked =
            [this](TLockedStatus Value, const std::string& Hostname) {
              // An entry's own hooks replace these at its logon; until then it has no screen.
              FUIModuleConnector->DoCommandSetLocked(Value, Hostname);
            },
        .InteractiveUserPresent = [this] { return FUIModuleConnector->InteractiveUserPresent(); },
        .SupportMultipleSessions = true,
        .Decided = {},
        .Stored = {},
    });
  }
  FSeams.StartApplication = [this](std::uint32_t SessionId) { FUIModuleConnector->StartForNewUser(SessionId); };
  FSeams.UserLogin = [this](std::uint32_t SessionId, bool Present) {
    FUIModuleConnector->UserLogin(SessionId, Present);
  };
  FSeams.StopUIModule = [this](std::uint32_t SessionId) { FUIModuleConnector->StopUIModule(SessionId); };
  FSeams.UserLogoff = [this](bool Present) { FUIModuleConnector->UserLogoff(Present); };
  // One census for both: the UI modules and the helper programs of the sessions.
  FSeams.StopUserApplications = [this] {
    std::vector<platform::TProcessEntry> processes;
    try {
      processes = platform::Current().Processes().List();
    } catch (const std::exception& e) {
      TLogger::Fine(std::string("Can not list the processes - ") + e.what());
      return;
    }
    FUIModuleConnector->StopApplication(processes);
    TApplicationUtils::StopApplication(processes, platform::Folders::ProgramFolder());
  };
  // A port another program holds is tried again until it is free.
  FSeams.StartCommandServer = [this] {
    // The firewall is opened before the command server starts listening.
    OpenFirewall();
    FWebServer->StartOrKeepTrying(*FSettings);
  };
  FSeams.LocalLinkListens = [this] { return FLocalLink->Active(); };
  // A logoff without an active session asks the UI module; the hooks outlive
  // this object, so they look for the service each time.
  TPowerUtils::SetNoSessionHooks({
      .IsUserPresent = [] {
        // Once the service is released, this reports that no user is present instead of touching a
        // freed object.
        auto* service = Existing();
        return service != nullptr && service->FUIModuleConnector->InteractiveUserPresent();
      },
      .AskUIModuleToLogout = [] {
        if (auto* service = Existing()) service->FUIModuleConnector->DoCommandLogout();
      },
      // The user about to be logged off must not find the consoles locked after.
      .BeforeLogoff = [] {
        // Does nothing while the console switch has not been created or the service is gone.
        if (auto* service = Existing(); service != nullptr && service->FConsoleSwitch) {
          service->FConsoleSwitch->Want(false);
        }
      },
  });

  FUserCache = std::make_unique<TUserCache>(FSupportMultipleSessions);
  TGuardEventsInfo::TOptions journal;
  journal.MultiSession = FSupportMultipleSessions;
  journal.ComputerName = TWinUtils::GetComputerNetName();
  // GetDataFolder's result is joined to "Update" with no separator added here.
  journal.UpdateFolder = GetDataFolder() + "Update";
  FGuardEvents = std::make_unique<TGuardEventsInfo>(*FUserCache, journal);

  // The context gets raw pointers to objects this service owns; they must outlive FAppState.
  TApplicationStateContext state;
  state.Settings = FSettings.get();
  state.Journal = FGuardEvents.get();
  state.UserCache = FUserCache.get();
  state.ConsoleLocker = FLocker.get();
  state.Sessions = FUserSessions.get();
  state.Facts.OSVersion = FOSVersion;
  state.Facts.Is64BitOS = FIs64BitOS;
  state.Facts.RealMultiSession = FRealMultiSession;
  state.Facts.VDIType = FVDIType;
  state.Facts.SupportMultipleSessions = FSupportMultipleSessions;
  state.LogControllerLevel = [this]() -> std::optional<int> {
    // No level exists while the log controller thread has not been created.
    if (FFileLogControllerThread == nullptr) return std::nullopt;
    return FFileLogControllerThread->GetLogLevel();
  };
  state.ResponseReceivedEvent = &FResponseReceivedEvent;
  state.SendSettingsToUIModules = [this](const std::string& ASettingsXml) {
    FUIModuleConnector->DoCommandSetSettings(ASettingsXml);
  };
  state.InteractiveUserPresent = [this] { return FUIModuleConnector->InteractiveUserPresent(); };
  ConnectBannerCache(state);
  CreateUpdateManager(state);
  // FAppState must exist before the session initializer below, and before CreateApplicationControl
  // takes the address of its LMData.
  FAppState = std::make_shared<TApplicationState>(std::move(state));
  if (FUserSessions) {
    // Each new session entry gets its license data filled in from the shared application state.
    FUserSessions->SetSessionDataInitializer([this](TLicenseManagerData& data) { FAppState->InitSessionData(data); });
  }
  FStateLink = std::make_unique<TApplicationStateLink>(*FAppState);
  FServerRequests = std::make_unique<TServerRequestHandler>(*FStateLink);
  CreateLocalServer();
  CreateApplicationControl();
  CreateLoginHandling();
  CreateServerCommands();
  FSocketConnector = std::make_unique<TSocketConnector>(*FSettings, *FStateLink, *FServerRequests);
  // The pinger waits on FEvent, which other parts set to wake it early. Its Synchronize goes
  // through the service's synchronizer when one is set.
  FPinger = std::make_unique<TPingServerThread>(TPingServerContext{
      .Settings = *FSettings,
      .State = *FStateLink,
      .Connector = *FSocketConnector,
      .Event = FEvent,
      .ResponseReceivedEvent = FResponseReceivedEvent,
      .Synchronize = [this](std::function<void()> task) { Synchronize(task); },
      .SetKillAll = [this](bool value) { FKillAll = value; },
      .LockConsole = [this] { FLocker->SetLocked(lsLocked); },
      .ResetSocketErrors = [this] { ResetSocketErrors(); },
  });
  TLogger::Fine("Finished creating everything ");

  TLogger::Info(std::string("Guard Version is ") + KESTRUM_VERSION);
  WriteArsoSetting();
}

// The lambdas read the current values at each request. For example, EnableSessionLimit reflects
// what Start loaded, not the value false set in the constructor.
void TMainService::CreateLocalServer() {
  TUIRequestContext requests;
  requests.Connector = FUIModuleConnector.get();
  requests.Settings = FSettings.get();
  requests.ConsoleLocker = FLocker.get();
  requests.CustomAuthentificationEnabled = [this] { return FCustomAuthentificationEnabled; };
  requests.EnableSessionLimit = [this] { return FEnableSessionLimit.load(); };
  requests.NoImmediateLogin = [this] { return FAuthorize->NoImmediateLoginForVista(); };
  requests.LogoffButtonAction = [this] { return FAuthorize->LogoffButtonAction(); };
  requests.CheckLogin = [this](const TLoginCheck& ACheck) -> std::optional<TAuthResult> {
    // No login-check seam means no answer.
    if (!FSeams.CheckLogin) return std::nullopt;
    return FSeams.CheckLogin(ACheck);
  };
  requests.CompleteLogin = [this](const TLoginCompletion& ALogin) {
    if (FSeams.CompleteLogin) FSeams.CompleteLogin(ALogin);
  };
  requests.ProcessDomainLogin = [this](std::uint32_t SessionId, const std::vector<locallink::TLinkParam>& AParams)
      -> std::optional<std::string> {
    if (!FSeams.ProcessDomainLogin) return std::nullopt;
    return FSeams.ProcessDomainLogin(SessionId, AParams);
  };
  requests.SLUserChecked = [this](const std::string& FQN, const std::string& Hostname, bool IsAdmin) {
    // The journal records the user with no previous user, and FEvent wakes the pinger so the
    // server hears of it soon.
    FGuardEvents->UserChangedWithHostname("", FQN, Hostname, IsAdmin);
    FEvent.SetEvent();
  };
  requests.ClassChanged = [this] { FEvent.SetEvent(); };
  FUIRequests = std::make_unique<TUIRequestHandler>(std::move(requests));

  // All local addresses unless the key store narrows the command port to one.
  FWebServer = std::make_unique<TWebServerModule>(
      CommandPortContext(*FServerRequests, TUtils::ReadRegistryKey("ListenerAddress")));
  FLocalLink = std::make_unique<TWebServerModule>(LocalLinkContext(
      *FUIRequests,
      [this](const std::string& AMessageId, const std::string& APassword) -> std::optional<TMessengerMessage> {
        // The seam, when set, replaces the cache. Otherwise a message that is missing, or asked
        // for with the wrong password, yields nothing.
        if (FSeams.FetchMessage) return FSeams.FetchMessage(AMessageId, APassword);
        const std::optional<TMessage> message = FMessageCache->TakeMessage(AMessageId, APassword);
        if (!message) return std::nullopt;
        return TMessengerMessage{message->FTitle, message->FMessage};
      }));
  FDeskLink = std::make_unique<TWebServerModule>(DeskLinkContext(*FUIRequests));
}

// 0 while the local link has not been created.
int TMainService::LocalLinkPort() const { return FLocalLink ? FLocalLink->Port() : 0; }

void TMainService::CreateApplicationControl() {
  FMessageCache = std::make_unique<TMessageCache>();
  TMessengerContext messenger;
  messenger.Cache = FMessageCache.get();
  messenger.MultiSession = FSupportMultipleSessions;
  messenger.FindSession = [this](std::int64_t SessionId, const std::string& Hostname) {
    return AddressedSessionId(SessionId, Hostname);
  };
  // TPowerUtils reports -1 for no active session, as LogonExistingSessions also shows.
  messenger.ActiveSessionId = [] { return TPowerUtils::GetActiveSessionId(); };
  messenger.ListenerPort = [this] { return LocalLinkPort(); };
  messenger.StartMessenger = [](std::uint32_t SessionId, const std::vector<std::string>& Arguments,
                                 const TBytes& Secret) {
    // The messenger is started from the program folder, and the secret is handed over through
    // noticelink::HandOver with MessengerKey.
    return TApplicationUtils::StartApplication(SessionId,
                                               platform::Folders::ProgramFolder() + TApplicationUtils::kMessengerName,
                                               Arguments, noticelink::HandOver(Secret, MessengerKey()));
  };
  FMessenger = std::make_unique<TMessenger>(std::move(messenger));

  FBeholder = std::make_unique<TBeholder>();
  TLicenseManagerContext monitor;
  BindBeholder(monitor, *FBeholder);
  monitor.ShowMessage = [this](const std::string& AText, const std::string& ATitle, std::int64_t ASessionId,
                               const std::string& AHostname) {
    FMessenger->ShowMessage(AText, ATitle, ASessionId, AHostname);
  };
  monitor.AddAppEvent = [this](std::string_view AnEventType, std::int32_t AnAppId, std::string_view AUserText) {
    FGuardEvents->AddAppEvent(AnEventType, AnAppId, AUserText);
  };
  // Wakes the pinger through the same FEvent it waits on.
  monitor.WakePing = [this] { FEvent.SetEvent(); };
  monitor.KillAll = [this] { return FKillAll.load(); };
  monitor.LoadSavedList = [this] { return FAppState->ReadSavedList(); };
  monitor.StartApplication = [this](std::uint32_t SessionId) { FUIModuleConnector->StartApplication(SessionId); };
  monitor.InteractiveUserPresent = [this] { return FUIModuleConnector->InteractiveUserPresent(); };
  monitor.LostUIModule = [this] { FUIModuleConnector->LostUIModule(); };
  monitor.UIModuleRuns = [this](std::int64_t SessionId) { return FUIModuleConnector->UIModuleRuns(SessionId); };
  monitor.MultiSession = FSupportMultipleSessions;
  monitor.Sessions = FUserSessions.get();
  // Points into FAppState, which was created before this method runs.
  monitor.ConsoleData = &FAppState->LMData();
  ConnectExecGuard(monitor);
  FLicenseManager = std::make_unique<TLicenseManagerThread>(std::move(monitor));
}

TLockerUIModule TMainService::SessionLockerUIModule(std::uint32_t SessionId) {
  TLockerUIModule session;
  // The entry is looked up at each call, not captured. After the session leaves the list, the
  // console switch gets a null locker.
  session.SetLocked = [this, SessionId](TLockedStatus Value, const std::string& Hostname) {
    const TUserSessionPtr entry = FUserSessions->GetUserSessionBySessionId(SessionId);
    UpdateConsoleSwitch({entry ? &entry->Locker() : nullptr, Value});
    // The connector takes the session id as an int.
    FUIModuleConnector->DoCommandSetLocked(Value, Hostname, static_cast<int>(SessionId));
  };
  session.InteractiveUserPresent = [this] { return FUIModuleConnector->InteractiveUserPresent(); };
  session.SupportMultipleSessions = true;
  KeepLockHooks(session, SessionId);
  return session;
}

TMainService::~TMainService() {
  // Workers are stopped before the socket error counter they may use is released.
  StopWorkers();
  ReleaseSocketErrorCounter();
  // Cleared only if it still names this object; ReleaseInstance has already cleared it on that
  // path.
  if (gExisting.load() == this) gExisting = nullptr;
}

void TMainService::SetSynchronizer(std::function<void(std::function<void()>)> ASynchronize) {
  std::lock_guard lock(FSynchronizeLock);
  FSynchronize = std::move(ASynchronize);
}

// The synchronizer is copied under the lock and called outside it, so a task may call
// SetSynchronizer without deadlock. With none set, the task runs on the caller's thread.
void TMainService::Synchronize(const std::function<void()>& ATask) {
  std::function<void(std::function<void()>)> synchronize;
  {
    std::lock_guard lock(FSynchronizeLock);
    synchronize = FSynchronize;
  }
  if (synchronize) {
    synchronize(ATask);
  } else {
    ATask();
  }
}

void TMainService::InitOSVersion() {
  try {
    const auto os = platform::Current().SystemInfo().GetOsVersion();
    // Example: Major 5, Minor 15, Build 0 gives "5.15.0". On failure FOSVersion and FIs64BitOS
    // keep what they held, and the failure is only logged.
    FOSVersion = fmt::format("{}.{}.{}", os.Major, os.Minor, os.Build);
    FIs64BitOS = os.Is64Bit;
  } catch (const std::exception& e) {
    TLogger::Fine(fmt::format("Can not read the OS version - {}", e.what()));
  }
}

void TMainService::WriteArsoSetting() {
  try {
    // A failure to write is logged and does not stop construction.
    platform::Current().KeyStore().Write(kPolicyKey, "DisableAutomaticRestartSignOn",
                                         platform::TRegValue::FromInteger(1));
  } catch (const std::exception& e) {
    TLogger::Fine(std::string("Error writing ARSO parameter to registry - ") + e.what());
  }
}

void TMainService::Start() {
  // The body runs only when the service was stopped, and marks it started in the same atomic step,
  // so a second Start does nothing more. FStartedEvent is set in every case, so its waiters wake.
  if (FStoped.exchange(false)) {
    // Signals left from before the stop must not wake the pinger or the response waiters early.
    FEvent.ResetEvent();
    FResponseReceivedEvent.ResetEvent();
    TLogger::Fine("Starting everything");
    // The settings are read before anything uses them, including the session-limit flag below.
    FSettings->Init();
    RestoreLockStatus();
    WarnOfPlainHttpServer();
    FEnableSessionLimit = FSettings->EnableSessionLimit();
    // A UI module of an earlier service process holds a key this one never saw.
    FUIModuleConnector->StopAllUIModules();
    LoadUpdatesFromDisk();
    FPinger->Start();
    FLicenseManager->ReadSavedList();
    // StationDesk and the messenger need no more than the local link.
    FLocalLink->Start(0);
    FDeskLink->Start(0);
    if (FSeams.StartCommandServer) FSeams.StartCommandServer();

    LockForCustomLogon();
    // Both values are deleted once. If deleting fails it is logged, and this runs again at the
    // next start.
    if (TUtils::ReadRegistryKey("FirstRun") == "1") {
      try {
        TUtils::DeleteRegistryValue("NoLockAtStartup");
        TUtils::DeleteRegistryValue("FirstRun");
      } catch (const std::exception& e) {
        TLogger::Fine(std::string("Can not clear the first-run values - ") + e.what());
      }
    }
    // Sessions already open are logged on before the lock restore ends and before the console
    // switch is worked out, so the switch sees their locks.
    LogonExistingSessions();
    EndLockRestore();
    // A lock left by a service that did not stop cleanly goes, unless the lock
    // status restored has taken it over.
    FConsoleSwitch->ReleaseLeftover();
    UpdateConsoleSwitch();
    // The application monitor resumes only after the existing sessions are known.
    FLicenseManager->Resume();
    StartExecGuard();
    TLogger::Fine("All launching has finished");
    StartDataRequestThread();
  }
  FStartedEvent.SetEvent();
}

void TMainService::LogonExistingSessions() {
  // A single-session station has at most the active session; -1 means nobody is there.
  if (!FSupportMultipleSessions) {
    const auto id = TPowerUtils::GetActiveSessionId();
    TLogger::Fine(fmt::format("!Session id={}", id));
    if (id != -1) HandleSessionLogon(static_cast<std::uint32_t>(id));
    return;
  }
  std::vector<platform::TSessionInfo> sessions;
  try {
    // If enumeration fails, no session is logged on.
    sessions = platform::Current().TerminalServices().EnumerateSessions();
  } catch (const std::exception&) {
    return;
  }
  for (const auto& session : sessions) {
    // Only interactive sessions that are active count; disconnected ones wait for a connect event.
    if (session.Interactive && session.State == platform::TSessionConnectState::Active) HandleSessionLogon(session.Id);
  }
}

void TMainService::HandleSessionLogon(std::uint32_t SessionId) {
  TLogger::Fine(fmt::format("Somebody logon. Session Id={}", SessionId));
  std::optional<platform::TSessionInfo> info;
  try {
    // If the query fails, info stays empty, fqn becomes "\\", and only the UserLogin seam runs,
    // with present true.
    info = platform::Current().TerminalServices().QuerySession(SessionId);
  } catch (const std::exception&) {
  }
  const std::string user = info ? info->User : std::string();
  const std::string fqn = (info ? info->Domain : std::string()) + "\\" + user;
  TLogger::Info("Logon:  FQN=" + fqn);

  bool present = true;
  std::string hostname;
  if (fqn != "\\") {
    // A session with a domain but no user name gets as far as here and is only logged.
    if (!info || user.empty()) {
      TLogger::Info("Can not get token The session has no user");
    } else {
      const bool isAdmin = TWinUtils::IsAdminByToken(user);
      if (FSupportMultipleSessions) {
        // The new entry gets its own lock hooks in place of the list's default ones, then its
        // stored lock.
        const auto entry = FUserSessions->AddUserSession(SessionId, fqn);
        entry->Locker().SetUIModule(SessionLockerUIModule(SessionId));
        RestoreSessionLock(entry);
        TLogger::Fine(entry->ToString());
        hostname = entry->Hostname();
        MessageLogoutLogin(SessionId, hostname);
        LoginUser(fqn, isAdmin, hostname, SessionId);
        // Present is true only when the entry has no hostname.
        present = hostname.empty();
      } else {
        MessageLogoutLogin(SessionId, "");
        LoginUser(fqn, isAdmin, "", SessionId);
        present = true;
      }
    }
  }
  // A multi-session entry with a hostname starts its application; every other case reports the
  // login with its presence.
  if (FSupportMultipleSessions && !hostname.empty()) {
    if (FSeams.StartApplication) FSeams.StartApplication(SessionId);
  } else if (FSeams.UserLogin) {
    FSeams.UserLogin(SessionId, present);
  }
}

bool TMainService::SessionHasUser(std::uint32_t SessionId) {
  try {
    const auto info = platform::Current().TerminalServices().QuerySession(SessionId);
    return info && !info->User.empty();
  } catch (const std::exception&) {
    // A failed query counts as no user.
    return false;
  }
}

void TMainService::LoginUser(const std::string& FQN, bool IsAdmin, const std::string& Hostname,
                             std::uint32_t SessionId) {
  // The seam, when set, does the whole job, including the journal.
  if (FSeams.LoginUser) {
    FSeams.LoginUser(FQN, IsAdmin, Hostname, SessionId);
    return;
  }
  // Without a login handler (tests) the logon goes straight into the journal,
  // and the server hears of it at once.
  FGuardEvents->UserChanged("", FQN, Hostname, "", nullptr, IsAdmin);
  FEvent.SetEvent();
}

void TMainService::LogoutUser(const std::string& User, std::uint32_t SessionId) {
  // The pending logout message and the countdown of this session are stopped first, whether or not
  // the seam is set.
  MessageLogoutLogout(SessionId);
  SessionLimitLogout(SessionId);
  if (FSeams.LogoutUser) {
    FSeams.LogoutUser(User, SessionId);
    return;
  }
  std::string hostname;
  // Null on a single-session station, so the hostname stays empty.
  if (FUserSessions) {
    // Without the login handler nobody else takes the entry out of the list.
    if (auto entry = FUserSessions->GetUserSessionBySessionId(SessionId)) {
      hostname = entry->Hostname();
      FUserSessions->RemoveUserSession(entry);
    }
  }
  // An empty user writes nothing to the journal.
  if (!User.empty()) {
    FGuardEvents->UserChanged(User, "", hostname, "", nullptr, false);
    FEvent.SetEvent();
  }
}

void TMainService::SessionChanged(int EventType, std::uint32_t SessionId) {
  TLogger::Fine(fmt::format("Session changed event - {} (session id - {})", TTSUtils::GetSessionEventName(EventType),
                            SessionId));
  switch (EventType) {
    case 3:  // remote connect
      // A single-session station ignores remote connects and disconnects.
      if (FSupportMultipleSessions && SessionHasUser(SessionId)) {
        TLogger::Fine("Remote login");
        HandleSessionLogon(SessionId);
      }
      break;
    case 4:  // remote disconnect
      if (FSupportMultipleSessions && SessionHasUser(SessionId)) {
        TLogger::Fine("Remote disconnect!!!");
        std::string user;
        bool present = false;
        // Without an entry the user stays empty. LogoutUser then writes no journal entry, but
        // still stops the session's logout message and countdown.
        if (auto entry = FUserSessions->GetUserSessionBySessionId(SessionId)) {
          user = entry->Username();
          present = entry->Hostname().empty();
          entry->StopApplications([this](std::string_view AnEventType, std::int32_t AnAppId,
                                         std::string_view AUserText) {
            FGuardEvents->AddAppEvent(AnEventType, AnAppId, AUserText);
          });
        } else {
          TLogger::Fine("Session not found");
        }
        // The logout is handled before the session's UI module is stopped and the logoff is
        // reported.
        LogoutUser(user, SessionId);
        if (FSeams.StopUIModule) FSeams.StopUIModule(SessionId);
        if (FSeams.UserLogoff) FSeams.UserLogoff(present);
      }
      break;
    case 5:  // logon
      HandleSessionLogon(SessionId);
      break;
    case 6: {  // logoff
      TLogger::Fine(fmt::format("Somebody logoffffffff {}", SessionId));
      // The journal's user is the default. On a multi-session station the entry's own user
      // overrides it when the entry is found.
      std::string user = JournalUserName();
      bool present = true;
      if (FSupportMultipleSessions) {
        if (auto entry = FUserSessions->GetUserSessionBySessionId(SessionId)) {
          user = entry->Username();
          present = entry->Hostname().empty();
        }
      }
      LogoutUser(user, SessionId);
      if (FSeams.UserLogoff) FSeams.UserLogoff(present);
      break;
    }
    default:
      break;
  }
  // Another session may have the screen now, or none.
  UpdateConsoleSwitch();
}

void TMainService::SendStopSignal() {
  try {
    std::pair<std::string, std::string> reply;
    // The seam replaces the direct call. Either reply is only logged, and any exception is caught,
    // so a server that cannot be reached does not stop the shutdown.
    if (FSeams.SendToServer) {
      reply = FSeams.SendToServer(kTurningOffRequest);
    } else {
      const auto answer = TCommunicationModule::Communicate(kTurningOffRequest, FAppState->ConnectionPassword(),
                                                            *FSettings, "");
      reply = {RequestResultName(answer.Result), answer.Text};
    }
    const auto& [result, answer] = reply;
    TLogger::Fine(result);
    TLogger::Fine(answer);
  } catch (const std::exception& e) {
    TLogger::Fine(std::string("i_am_turning_off failed - ") + e.what());
  }
}

void TMainService::StopWorkers() {
  // Each worker is asked to end and joined before anything it uses is freed.
  StopExecGuard();
  if (FLicenseManager) FLicenseManager->Stop();
  if (FLoginHandler) FLoginHandler->Stop();
  if (FPinger) FPinger->Stop();
  if (FSocketConnector) FSocketConnector->DropConnection();
  // Senders waiting for a UI module's port give up before the server's
  // connections, which may be among them, are joined.
  if (FUIModuleConnector) FUIModuleConnector->Shutdown();
  // Their pauses end now; nobody is logged off by a stopping service.
  StopMessageLogouts();
  if (FWebServer) FWebServer->Stop();
  if (FLocalLink) FLocalLink->Stop();
  if (FDeskLink) FDeskLink->Stop();
  if (FUIRequests) FUIRequests->Stop();
  StopDataRequestThread();
  StopUpdates();
  // Last: no request starts a countdown any more.
  StopSessionLimits();
}

// The exchange makes a second Stop return at once. The stop request is sent before the workers
// stop, while the settings and the connection password are still in use.
void TMainService::Stop() {
  if (FStoped.exchange(true)) return;
  TLogger::Fine("I am dying");
  SendStopSignal();
  StopWorkers();
  // The consoles are released only after every worker has been stopped.
  FConsoleSwitch->Want(false);
  // Measures how long the user programs take to end, logged in milliseconds.
  const auto started = std::chrono::steady_clock::now();
  if (FSeams.StopUserApplications) FSeams.StopUserApplications();
  TLogger::Fine(fmt::format(
      "StopUI time - {}",
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()));
  TLogger::Fine("I am completely dead");
}

}  // namespace kestrum
