#pragma once
// The station service's process-wide object: creates every worker, starts them
// in order, turns session and power notifications into logon and logoff
// handling, and stops everything when the service stops.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/authorize_plugin.h"
#include "common/settings.h"
#include "common/ts_utils.h"
#include "service/appcontrol/beholder.h"
#include "service/appcontrol/exec_guard.h"
#include "service/appcontrol/license_manager_thread.h"
#include "service/control/console_switch_guard.h"
#include "service/control/custom_login_processor.h"
#include "service/control/locker.h"
#include "service/control/locker_kept_status.h"
#include "service/control/login_handler.h"
#include "service/control/message_cache.h"
#include "service/control/message_logout.h"
#include "service/control/messenger.h"
#include "service/control/session_limit.h"
#include "service/host/sync_event.h"
#include "service/localserver/ui_module_connector.h"
#include "service/localserver/ui_request.h"
#include "service/localserver/server_commands.h"
#include "service/localserver/web_server.h"
#include "service/serverlink/app_state.h"
#include "service/serverlink/banner_cache.h"
#include "service/serverlink/data_request_thread.h"
#include "service/serverlink/logon_event.h"
#include "service/serverlink/ping_server.h"
#include "service/serverlink/server_request.h"
#include "service/serverlink/socket_connector.h"
#include "service/serverlink/update_manager.h"
#include "service/serverlink/user_cache.h"
#include "service/sessions/user_session.h"

namespace kestrum {

class TFileLogControllerThread;

// The workers of later subsystems reach the logon and logoff handling through
// these; each is optional until the worker that provides it exists.
struct TMainServiceSeams {
  // The login handler.
  std::function<void(const std::string& FQN, bool IsAdmin, const std::string& Hostname, std::uint32_t SessionId)>
      LoginUser;
  std::function<void(const std::string& User, std::uint32_t SessionId)> LogoutUser;
  // The UI-module connector.
  std::function<void(std::uint32_t SessionId)> StartApplication;
  std::function<void(std::uint32_t SessionId, bool Present)> UserLogin;
  std::function<void(std::uint32_t SessionId)> StopUIModule;
  std::function<void(bool Present)> UserLogoff;
  // The event journal's current user; the journal's own when unset.
  std::function<std::string()> CurrentUserName;
  // Sends "i_am_turning_off" to the lab server; answers the result's name and the
  // answer text. The server requests module when unset.
  std::function<std::pair<std::string, std::string>(const std::string& Request)> SendToServer;
  // Ends the processes this product started in the sessions (UI modules, messenger).
  std::function<void()> StopUserApplications;
  // The login handler's side of the UI modules' login requests; nothing answered
  // means the check is not possible.
  std::function<std::optional<TAuthResult>(const TLoginCheck&)> CheckLogin;
  std::function<void(const TLoginCompletion&)> CompleteLogin;
  std::function<std::optional<std::string>(std::uint32_t SessionId, const std::vector<locallink::TLinkParam>&)>
      ProcessDomainLogin;
  // Starts the command port on the settings' listener port (tests that need no
  // server may replace it). The local link starts on its own.
  std::function<void()> StartCommandServer;
  // Whether the local link listens; no StationDesk is started while it does not.
  std::function<bool()> LocalLinkListens;
  // The message cache's fetch for the messenger (removes the message).
  decltype(TWebServerContext::FetchMessage) FetchMessage;
  // How the session limits' countdowns wait; the real clock when unset (tests
  // shorten the minutes).
  TStoppableWait SessionLimitWait;
};

class TMainService {
 public:
  static TMainService& Instance();
  static void ReleaseInstance();
  // The instance when it exists, else nullptr (for threads that may outlive it).
  static TMainService* Existing();
  ~TMainService();

  void Start();
  void Stop();
  void SessionChanged(int EventType, std::uint32_t SessionId);
  void PowerEvent(int EventType);
  void SendStopSignal();
  void LogoffEvent() {}
  void InitOSVersion();

  TSettings& Settings() { return *FSettings; }
  TLocker& Locker() { return *FLocker; }
  TApplicationState& AppState() { return *FAppState; }
  TGuardEventsInfo& GuardEvents() { return *FGuardEvents; }
  TUserCache& UserCache() { return *FUserCache; }
  TPingServerThread& Pinger() { return *FPinger; }
  TSocketConnector& SocketConnector() { return *FSocketConnector; }
  TServerRequestHandler& ServerRequests() { return *FServerRequests; }
  // The UI modules: starting them, their requests, and the command server.
  TUIModuleConnector& UIModuleConnector() { return *FUIModuleConnector; }
  TMessenger& Messenger() { return *FMessenger; }
  TMessageCache& MessageCache() { return *FMessageCache; }
  // The console's session limit; a multi-session entry has its own
  // (TUserSession::SessionLimitManager).
  TSessionLimitManager& SessionLimitManager() { return *FSessionLimitManager; }
  TBeholder& Beholder() { return *FBeholder; }
  TLicenseManagerThread& LicenseManager() { return *FLicenseManager; }
  TUIRequestHandler& UIRequests() { return *FUIRequests; }
  // The command port (the lab server's commands) and the local link (the UI
  // modules' requests, the messenger's fetch).
  TWebServerModule& WebServer() { return *FWebServer; }
  TWebServerModule& LocalLink() { return *FLocalLink; }
  // Shows the message to the user of the screen (the console's on a
  // single-session station, else the session with that id, when positive, or
  // host name) and logs that session off shortly after; on a multi-session
  // station nothing happens for a session that does not exist. True when a
  // message logout started.
  bool DoMessageLogout(const std::string& AMessage, std::int64_t ASessionId, const std::string& AHostname);
  // The controlled-application monitor's kill-all flag (set on a network outage).
  bool KillAll() const { return FKillAll.load(); }
  // How tasks reach the service's main thread (the service's start-up sets it;
  // without it a task runs on the calling thread).
  void SetSynchronizer(std::function<void(std::function<void()>)> ASynchronize);
  void Synchronize(const std::function<void()>& ATask);
  TUserSessionsList* UserSessions() { return FUserSessions.get(); }
  TFileLogControllerThread* FileLogControllerThread() const { return FFileLogControllerThread; }
  void SetFileLogControllerThread(TFileLogControllerThread* Value) { FFileLogControllerThread = Value; }
  bool Stoped() const { return FStoped.load(); }
  bool SupportMultipleSessions() const { return FSupportMultipleSessions; }
  bool RealMultiSession() const { return FRealMultiSession; }
  const std::string& VDIType() const { return FVDIType; }
  const std::string& OSVersion() const { return FOSVersion; }
  bool Is64BitOS() const { return FIs64BitOS; }
  bool CustomAuthentificationEnabled() const { return FCustomAuthentificationEnabled; }
  bool EnableSessionLimit() const { return FEnableSessionLimit.load(); }
  TStationType StationType() const { return FStationType; }
  TMainServiceSeams& Seams() { return FSeams; }
  TLoginHandler& LoginHandler() { return *FLoginHandler; }
  // Only while custom logon is in force; else nullptr.
  TCustomLoginProcessor* CustomLoginProcessor() { return FCustomLoginProcessor.get(); }
  // The authorization plug-in, looked up once when the service is created.
  const TAuthorizePlugin& Authorize() const { return *FAuthorize; }

  // Wakes the ping loop for an immediate exchange; answer-arrived of the websocket.
  TSyncEvent& hEvent() { return FEvent; }
  TSyncEvent& hResponseReceivedEvent() { return FResponseReceivedEvent; }
  // Signalled at the end of every Start.
  TSyncEvent& hStartedEvent() { return FStartedEvent; }

  // The product key path of the system policy that the service sets at creation.
  // The unit's stop hook: releases the switch of virtual consoles that a service
  // which did not stop cleanly may have left locked.
  static bool ReleaseConsoleSwitch();

  static constexpr std::string_view kPolicyKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";

 private:
  TMainService();
  void WriteArsoSetting();
  // A server address without TLS exposes the connection password: say so.
  void WarnOfPlainHttpServer();
  void LogonExistingSessions();
  void HandleSessionLogon(std::uint32_t SessionId);
  bool SessionHasUser(std::uint32_t SessionId);
  void LoginUser(const std::string& FQN, bool IsAdmin, const std::string& Hostname, std::uint32_t SessionId);
  void LogoutUser(const std::string& User, std::uint32_t SessionId);
  void StopWorkers();
  // Cached accounts (main_service_data_request.cpp): custom logon is in force
  // when the plug-in is there and the cached accounts do not switch the login
  // window off; the data request thread keeps them fresh.
  bool CustomLogonInForce() const;
  void StartDataRequestThread();
  void StopDataRequestThread();
  void CreateLocalServer();
  // The port StationDesk and the messenger call the service on; 0 while the
  // local link does not listen.
  int LocalLinkPort() const;
  void CreateApplicationControl();
  // The exec guard in front of the monitor (main_service_exec_guard.cpp): made
  // unless the key store turns it off, fed by the monitor's snapshots.
  void ConnectExecGuard(TLicenseManagerContext& AMonitor);
  void StartExecGuard();
  void StopExecGuard();
  // The watchdog of connection resets (main_service_socket_errors.cpp).
  void CreateSocketErrorCounter();
  void ResetSocketErrors();
  void ReleaseSocketErrorCounter();
  // The firewall's opening for the command port (main_service_firewall.cpp).
  void OpenFirewall();
  void CreateConsoleSwitch();
  // StationDesk's connector (main_service_connector.cpp).
  void CreateUIModuleConnector();
  // The lab server's banner pictures (main_service_banners.cpp): the cache, its
  // list for the UI modules, and the state packet's hooks.
  void CreateBannerCache(TUIModuleConnectorContext& AConnector);
  void ConnectBannerCache(TApplicationStateContext& AState);
  // The lab server's update orders (main_service_update.cpp): the manager and
  // its control-state hook; the start-up check of the last update; the stop.
  void CreateUpdateManager(TApplicationStateContext& AState);
  void LoadUpdatesFromDisk();
  void StopUpdates();
  // The lab server's commands (main_service_commands.cpp).
  void CreateServerCommands();
  // The multi-session entry a command or message addresses: a positive id, else
  // the host name.
  std::optional<std::uint32_t> AddressedSessionId(std::int64_t SessionId, const std::string& Hostname) const;
  // The logged-on user of the event journal ("" for nobody).
  std::string JournalUserName();
  // "remote_login": signs a user on for the lab server (custom logon only).
  bool RemoteLogin(const std::string& ALogin, bool AForced);
  // Login handling (main_service_login.cpp).
  void CreateLoginHandling();
  // "check_login": the cached accounts, else the lab server's web authentication.
  TAuthResult CheckLogin(const TLoginCheck& ACheck);
  void CompleteCustomLogin(const TLoginCompletion& ALogin);
  std::optional<std::string> ProcessDomainLogin(std::uint32_t SessionId,
                                                const std::vector<locallink::TLinkParam>& AParams);
  // The start-up lock of a custom logon: the station waits for a sign-on unless
  // the desktop's administrator counts as signed on.
  void LockForCustomLogon();
  // Ends the console's session after a custom user's logout that left it running.
  void EndSharedSession();
  // The session limit of the screen (the console's, or the session's entry).
  void StartScreenSessionLimit(std::uint32_t SessionId, const std::string& Hostname, int ALimit, int AnAlert,
                               bool AHide);
  void StopScreenSessionLimit(std::uint32_t SessionId, const std::string& Hostname);
  // Message logout (main_service_message_logout.cpp): the console's manager,
  // one per session on a multi-session station.
  std::unique_ptr<TMessageLogoutManager> NewMessageLogoutManager(std::optional<std::uint32_t> ASessionId,
                                                                 const std::string& AHostname);
  void CreateMessageLogout();
  void MessageLogoutLogin(std::uint32_t SessionId, const std::string& Hostname);
  void MessageLogoutLogout(std::uint32_t SessionId);
  void StopMessageLogouts();
  // Session limits (main_service_session_limit.cpp).
  TSessionLimitContext SessionLimitContext();
  void CreateSessionLimit();
  // The session's user logged out: the countdowns acting on it stop.
  void SessionLimitLogout(std::uint32_t SessionId);
  void StopSessionLimits();
  // The lock status decided for the session's screen.
  TLockedStatus SessionLockedStatus(std::uint32_t SessionId) const;
  // The session's lock was lost too often: "TamperAction".
  void LockTampered(std::uint32_t SessionId, const std::string& AReason);
  // A status a locker is pushing: the locker stores it only after the push.
  struct TPushedStatus {
    const TLocker* Locker = nullptr;
    TLockedStatus Value = lsUnlocked;
  };
  // Whether the session at the station's own screen shows a lock (locked,
  // half-locked, or waiting for a login or a session-limit check).
  bool ScreenShowsLock();
  // Locks the switch of virtual consoles while it does, releases it otherwise.
  // A locker's push is noted until EndConsolePush, so that a decision taken
  // meanwhile on another thread sees the status being pushed, not the old one.
  // EndConsolePush comes once the locker has stored the status, and decides again.
  void UpdateConsoleSwitch(const TPushedStatus& APushed);
  void UpdateConsoleSwitch();
  void EndConsolePush(const TLocker* ALocker);
  // The lock pushes of a session's locker go to that session's UI module.
  TLockerUIModule SessionLockerUIModule(std::uint32_t SessionId);
  // The lock statuses kept across runs (main_service_kept_lock.cpp): the hooks
  // of the console's locker (no session id) or a session's, which keep each
  // status decided and end its push for the console switch once stored; the
  // station's status restored at start, a session's at its first logon in
  // this run, until EndLockRestore.
  void CreateKeptLockStatus();
  void KeepLockHooks(TLockerUIModule& AUIModule, std::optional<std::uint32_t> SessionId);
  void RestoreLockStatus();
  void RestoreSessionLock(const TUserSessionPtr& AEntry);
  void EndLockRestore();

  std::unique_ptr<TAuthorizePlugin> FAuthorize;
  std::unique_ptr<TSettings> FSettings;
  std::unique_ptr<TUserSessionsList> FUserSessions;
  TFileLogControllerThread* FFileLogControllerThread = nullptr;
  std::atomic<bool> FStoped{true};
  bool FCustomAuthentificationEnabled = false;
  std::atomic<bool> FEnableSessionLimit{false};
  TStationType FStationType = stRegular;
  bool FSupportMultipleSessions = false;
  bool FRealMultiSession = false;
  std::string FVDIType;
  std::string FOSVersion;
  bool FIs64BitOS = false;
  TMainServiceSeams FSeams;
  // The events live as long as the object: the workers that wait on them are
  // joined in Stop and in the destructor before anything is freed.
  TSyncEvent FEvent;
  TSyncEvent FResponseReceivedEvent;
  TSyncEvent FStartedEvent;
  std::atomic<bool> FKillAll{false};
  std::mutex FSynchronizeLock;
  std::function<void(std::function<void()>)> FSynchronize;
  std::unique_ptr<TLocker> FLocker;
  std::unique_ptr<TConsoleSwitchGuard> FConsoleSwitch;
  // One console-switch decision at a time; the statuses lockers are pushing.
  std::mutex FConsoleSwitchLock;
  std::map<const TLocker*, TLockedStatus> FPushing;
  std::unique_ptr<TLockerKeptStatus> FKeptLock;
  std::unique_ptr<TUserCache> FUserCache;
  std::unique_ptr<TGuardEventsInfo> FGuardEvents;
  // Shared: a user check in flight reads the connection password at each try.
  std::shared_ptr<TApplicationState> FAppState;
  std::unique_ptr<TApplicationStateLink> FStateLink;
  std::unique_ptr<TServerRequestHandler> FServerRequests;
  std::unique_ptr<TServerCommands> FServerCommands;
  std::unique_ptr<TSocketConnector> FSocketConnector;
  // Destroyed before everything they reach: the lockers, the sessions, the settings.
  std::unique_ptr<TUIModuleConnector> FUIModuleConnector;
  // Tells the connector of new banners: destroyed before it.
  std::unique_ptr<TBannerCache> FBannerCache;
  std::unique_ptr<TMessageCache> FMessageCache;
  std::unique_ptr<TMessenger> FMessenger;
  // Their jobs reach the UI-module connector: destroyed before it.
  std::unique_ptr<TMessageLogoutManager> FMessageLogout;
  std::mutex FMessageLogoutLock;
  std::map<std::uint32_t, std::unique_ptr<TMessageLogoutManager>> FSessionMessageLogouts;
  // Its countdowns reach the messenger: destroyed before it.
  std::unique_ptr<TSessionLimitManager> FSessionLimitManager;
  std::unique_ptr<TBeholder> FBeholder;
  // After everything its rounds reach; stopped in StopWorkers.
  std::unique_ptr<TLicenseManagerThread> FLicenseManager;
  // Its reports reach the messenger, its decisions the census's rule.
  std::unique_ptr<TExecGuard> FExecGuard;
  std::unique_ptr<TUIRequestHandler> FUIRequests;
  std::unique_ptr<TCustomLoginProcessor> FCustomLoginProcessor;
  // Its checks reach the lockers, the journal, the connector and the messenger.
  std::unique_ptr<TLoginHandler> FLoginHandler;
  std::unique_ptr<TWebServerModule> FWebServer;
  std::unique_ptr<TWebServerModule> FLocalLink;
  // StationDesk's requests in X11 sessions, on its account's Unix socket.
  std::unique_ptr<TWebServerModule> FDeskLink;
  std::unique_ptr<TDataRequestThread> FDataRequestThread;
  // Its threads reach the journal and the settings: destroyed before them.
  std::unique_ptr<TUpdateManager> FUpdateManager;
  // Last, so that it is destroyed first: the ping thread uses everything above.
  std::unique_ptr<TPingServerThread> FPinger;
};

}  // namespace kestrum
