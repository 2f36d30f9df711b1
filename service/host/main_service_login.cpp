// Login handling: the login handler of the logons and logoffs, the custom login
// processor when custom logon is in force, the start-up lock of a custom logon
// and the custom user's logout after a resume.
#include <fmt/format.h>

#include <filesystem>

#include "common/crypto.h"
#include "common/logger.h"
#include "common/power_utils.h"
#include "common/utils.h"
#include "common/win_utils.h"
#include "platform/platform.h"
#include "service/control/novell_name.h"
#include "service/host/main_service.h"
#include "service/serverlink/cached_accounts.h"
#include "service/serverlink/web_authenticate.h"

namespace kestrum {

namespace {
// The power event of a resume from sleep.
constexpr int kResumeSuspend = 7;
}  // namespace

void TMainService::CreateLoginHandling() {
  if (FCustomAuthentificationEnabled) {
    FCustomLoginProcessor = std::make_unique<TCustomLoginProcessor>(TCustomLoginContext{
        .Journal = FGuardEvents.get(),
        .ComputerName = TWinUtils::GetComputerNetName(),
        .Wake = [this] { FEvent.SetEvent(); },
    });
  }
  TLoginHandlerContext login;
  login.Settings = FSettings.get();
  login.ConsoleLocker = FLocker.get();
  login.Journal = FGuardEvents.get();
  login.Sessions = FUserSessions.get();
  login.CustomAuthentification = FCustomAuthentificationEnabled;
  login.CustomLogin = FCustomLoginProcessor.get();
  login.EnableSessionLimit = [this] { return FEnableSessionLimit.load(); };
  login.ReloadEnableSessionLimit = [this] { FEnableSessionLimit = FSettings->EnableSessionLimit(); };
  login.Wake = [this] { FEvent.SetEvent(); };
  login.CurrentUserName = [this] { return JournalUserName(); };
  login.SendSLUserChecked = [this](const std::string& AHostname, std::uint32_t ASessionId) {
    FUIModuleConnector->DoCommandSetSLUserChecked(true, AHostname, static_cast<int>(ASessionId));
  };
  login.MessageLogout = [this](const std::string& AMessage, std::uint32_t ASessionId, const std::string& AHostname) {
    return DoMessageLogout(AMessage, ASessionId, AHostname);
  };
  login.ShowMessage = [this](const std::string& AMessage, std::uint32_t ASessionId, const std::string& AHostname) {
    FMessenger->ShowMessage(AMessage, TMessageLogoutManager::kTitle, ASessionId, AHostname);
  };
  login.CheckUserSender = [this] {
    // The address the check starts with and the state it shares, so that the
    // check never reaches back into a service that may be gone by its answer.
    // The password is read at each try: a session found at the start is
    // checked before the first exchange has brought it, and a request
    // without it is not sent (the check tries again).
    return [url = FSettings->CheckUserURL(),
            state = std::weak_ptr<TApplicationState>(FAppState)](const std::string& ARequest) -> TRequestAnswer {
      const std::shared_ptr<TApplicationState> shared = state.lock();
      const TBytes password = shared ? shared->ConnectionPassword() : TBytes{};
      if (password.empty()) {
        TLogger::Fine("Check user waits for the connection password");
        return TRequestAnswer{};
      }
      return TCommunicationModule::CheckUserAt(ARequest, password, url);
    };
  };
  login.StartSessionLimit = [this](std::uint32_t ASessionId, const std::string& AHostname, int ALimit, int AnAlert,
                                   bool AHide) { StartScreenSessionLimit(ASessionId, AHostname, ALimit, AnAlert, AHide); };
  login.StopSessionLimit = [this](std::uint32_t ASessionId, const std::string& AHostname) {
    StopScreenSessionLimit(ASessionId, AHostname);
  };
  login.LocalAdminAutoUnlockScreen = [this] { return FAuthorize->LocalAdminAutoUnlockScreen(); };
  // The Novell agent: looked for once, at the start.
  const std::string agent = platform::Folders::ProgramFolder() + kNovellAgentName;
  std::error_code missing;
  login.NovellAgent = std::filesystem::is_regular_file(agent, missing);
  login.NovellUserName = [agent](std::stop_token AStop) {
    TNovellContext novell;
    novell.AgentPath = agent;
    novell.ConsoleSession = []() -> std::optional<std::uint32_t> {
      const std::int64_t active = TPowerUtils::GetActiveSessionId();
      if (active < 0) return std::nullopt;
      return static_cast<std::uint32_t>(active);
    };
    novell.Run = [](const platform::TLaunchRequest& ARequest, std::chrono::milliseconds ATimeout,
                    std::stop_token AToken) {
      return platform::Current().Processes().RunCaptured(ARequest, ATimeout, std::move(AToken));
    };
    novell.SessionVariable = [](std::uint32_t ASessionId, const std::string& AName) {
      return platform::Current().TerminalServices().QuerySessionEnvironment(ASessionId, AName);
    };
    if (TLogger::IsEnabled(logFine)) novell.LogFolder = GetDataFolder() + "Logs/Waic";
    return FindNovellUserName(novell, std::move(AStop));
  };
  FLoginHandler = std::make_unique<TLoginHandler>(std::move(login));

  FSeams.LoginUser = [this](const std::string& FQN, bool IsAdmin, const std::string& Hostname,
                            std::uint32_t SessionId) { FLoginHandler->LoginUser(FQN, IsAdmin, Hostname, SessionId); };
  FSeams.LogoutUser = [this](const std::string& User, std::uint32_t SessionId) {
    FLoginHandler->LogoutUser(User, SessionId);
  };
  FSeams.CheckLogin = [this](const TLoginCheck& ACheck) -> std::optional<TAuthResult> { return CheckLogin(ACheck); };
  FSeams.CompleteLogin = [this](const TLoginCompletion& ALogin) { CompleteCustomLogin(ALogin); };
  FSeams.ProcessDomainLogin = [this](std::uint32_t SessionId, const std::vector<locallink::TLinkParam>& AParams)
      -> std::optional<std::string> { return ProcessDomainLogin(SessionId, AParams); };
}

TAuthResult TMainService::CheckLogin(const TLoginCheck& ACheck) {
  // The cached accounts are the service's to check: StationDesk cannot read
  // them, and its word that a password matched is not taken.
  TCachedAccounts accounts;
  accounts.LoadFromDisk();
  const bool cached = accounts.CheckPassword(ACheck.UserName, TBase64::EncodeBase64(TCrypto::CalculateMD5(
                                                                  ACheck.Password))) == TCachedAccounts::kPasswordCorrect;
  TParameterList params;
  for (const auto& param : ACheck.Params) params.Add(param.Name, param.Value);
  TAuthResult result;
  result.UserID = ACheck.UserName;
  WebAuthenticate(ACheck.UserName, ACheck.Password, params, cached, result, *FSettings);
  return result;
}

void TMainService::CompleteCustomLogin(const TLoginCompletion& ALogin) {
  // The console locker's flag is set by the request handler.
  FMessageLogout->Login();
  if (!FCustomLoginProcessor) return;
  auto params = std::make_unique<TParameterList>();
  for (const auto& param : ALogin.Params) params->Add(param.Name, param.Value);
  // After the agreement the UI module names the user by the server's id alone.
  FCustomLoginProcessor->LoginUser(ALogin.UserId, ALogin.Deferred ? ALogin.UserId : ALogin.UserName,
                                   std::move(params));
  if (ALogin.SessionLimit > 0) StartScreenSessionLimit(ALogin.SessionId, "", ALogin.SessionLimit, ALogin.AlertInterval,
                                                 ALogin.HideTimer);
}

std::optional<std::string> TMainService::ProcessDomainLogin(std::uint32_t SessionId,
                                                           const std::vector<locallink::TLinkParam>& AParams) {
  std::string fqn;
  const bool isAdmin = FLicenseManager->IsCurrentUserAdmin(fqn);
  std::string refusal;
  if (!FEnableSessionLimit.load() || (isAdmin && FSettings->SessionLimitOnly4Nonadmins())) {
    TLogger::Fine("All right, check user disabled");
  } else {
    refusal = FLoginHandler->SynchronousCheck(fqn, isAdmin, SessionId);
  }
  if (refusal.empty()) {
    FLocker->SetCustomUserLogginned(true);
    if (FCustomLoginProcessor) {
      std::string user;
      std::string domain;
      TUserCache::SeparateDomainAndUser(fqn, user, domain);
      auto params = std::make_unique<TParameterList>();
      for (const auto& param : AParams) params->Add(param.Name, param.Value);
      FCustomLoginProcessor->LoginDomainUser(user, domain, std::move(params), isAdmin);
    }
  }
  return refusal;
}

void TMainService::LockForCustomLogon() {
  if (!FCustomAuthentificationEnabled || TUtils::ReadRegistryKey("NoLockAtStartup") == "1") return;
  std::string fqn;
  if (FAuthorize->LocalAdminAutoUnlockScreen() && FLicenseManager->IsCurrentUserAdmin(fqn)) {
    std::string user;
    std::string domain;
    TUserCache::SeparateDomainAndUser(fqn, user, domain);
    FCustomLoginProcessor->LoginUser(user, "", nullptr);
    return;
  }
  // The station waits for a user to sign on through the lock screen.
  FLocker->SetCustomUserLogginned(false);
}

void TMainService::PowerEvent(int EventType) {
  if (EventType != kResumeSuspend || !FCustomAuthentificationEnabled || !FLocker->CustomUserLogginned()) return;
  if (!FAuthorize->LogoutAfterSleepMode()) return;
  std::string fqn;
  if (FAuthorize->LocalAdminAutoUnlockScreen() && FLicenseManager->IsCurrentUserAdmin(fqn)) return;
  TLogger::Fine("Resumed from sleep: the custom user is logged out");
  FLocker->SetCustomUserLogginned(false);
  if (FCustomLoginProcessor) FCustomLoginProcessor->LogoutUser();
  // The custom user's countdown is the console's, whichever session it counts.
  FSessionLimitManager->StopSessionLimitThread();
  FUIModuleConnector->DoCommandSetLoginStatus(false);
  UpdateConsoleSwitch();
  EndSharedSession();
}

void TMainService::EndSharedSession() {
  // The custom users share one account and its session: whatever one left
  // running there would see the next one's work and, as X11 hands raw key
  // events to every client of the display even under a grab, read the next
  // password typed into the login form. The display manager's automatic
  // login starts a fresh session for the next user.
  const std::int64_t console = TPowerUtils::GetActiveSessionId();
  if (console < 0) {
    TLogger::Info("Custom user logged out: no console session to end");
    return;
  }
  const auto session = static_cast<std::uint32_t>(console);
  const bool ended = TPowerUtils::LogOffComputer(session);
  TLogger::Info(fmt::format("Custom user logged out: the shared session {} {}", session,
                            ended ? "is ended for a fresh one" : "could not be ended"));
}

}  // namespace kestrum

namespace kestrum {

void TMainService::StartScreenSessionLimit(std::uint32_t SessionId, const std::string& Hostname, int ALimit,
                                           int AnAlert, bool AHide) {
  if (FUserSessions) {
    // A session's countdown is its entry's; a session that is gone gets none.
    if (const TUserSessionPtr entry = FUserSessions->GetUserSessionBySessionId(SessionId)) {
      entry->SessionLimitManager().StartSessionLimitThread(ALimit, AnAlert, Hostname, AHide, SessionId);
    } else {
      TLogger::Info(fmt::format("Session limit: no session {} to count down", SessionId));
    }
    return;
  }
  FSessionLimitManager->StartSessionLimitThread(ALimit, AnAlert, Hostname, AHide, SessionId);
}

void TMainService::StopScreenSessionLimit(std::uint32_t SessionId, const std::string& /*Hostname*/) {
  SessionLimitLogout(SessionId);
}

}  // namespace kestrum
