/*
 * Handles logon and logoff notices for the console and each session. LoginUser takes one of three
 * paths. Under custom authentication it only logs in an auto-unlocking administrator. With a
 * Novell agent it uses a delayed thread that fetches the name. Otherwise it reports the user to
 * the journal directly, or starts a user check when the session limit applies. Checks are tracked
 * as weak pointers in FChecks, while each screen's locker holds the one running there. Stop ends
 * Novell threads first, then the checks. LogoutUser reports the logoff, stops the check and
 * session limit, and clears the screen's flags.
 */
#include "service/control/login_handler.h"

#include <fmt/format.h>

#include <condition_variable>
#include <stdexcept>
#include <utility>

#include "common/logger.h"
#include "common/settings.h"
#include "common/utils.h"
#include "service/control/custom_login_processor.h"
#include "service/control/locker.h"
#include "service/serverlink/logon_event.h"
#include "service/serverlink/user_cache.h"

namespace kestrum {

namespace {
// Writes log flags as "True" or "False".
const char* TrueFalse(bool AValue) { return AValue ? "True" : "False"; }
// The Novell agent's pause before it is asked.
constexpr std::chrono::milliseconds kNovellPause{800};
}  // namespace

TLoginHandler::TLoginHandler(TLoginHandlerContext AContext) : FContext(std::move(AContext)) {
  // These three are used throughout without null checks.
  if (FContext.Settings == nullptr || FContext.ConsoleLocker == nullptr || FContext.Journal == nullptr) {
    throw std::invalid_argument("The login handler needs the settings, the console locker and the journal");
  }
  // The custom login processor is needed only when custom authentication is on.
  if (FContext.CustomAuthentification && FContext.CustomLogin == nullptr) {
    throw std::invalid_argument("Custom logon needs the custom login processor");
  }
}

// Stopping here tells running checks to stop before the handler their callbacks capture is gone.
TLoginHandler::~TLoginHandler() { Stop(); }

void TLoginHandler::Stop() {
  std::vector<std::weak_ptr<TCheckUserThread>> checks;
  std::list<std::jthread> novell;
  {
    std::lock_guard lock(FChecksLock);
    // Both lists are taken under the lock and joined outside it. A Novell thread ending now may
    // call StartCheck, which takes FChecksLock, so joining under the lock could deadlock.
    checks.swap(FChecks);
    novell.swap(FNovellThreads);
  }
  // A Novell thread may start a check as it ends: those first.
  novell.clear();
  {
    std::lock_guard lock(FChecksLock);
    // Picks up checks that Novell threads started while they were being joined.
    checks.insert(checks.end(), FChecks.begin(), FChecks.end());
    FChecks.clear();
  }
  for (const auto& weak : checks) {
    // Only checks still alive somewhere are told to stop.
    if (const auto check = weak.lock()) check->Terminate();
  }
}

void TLoginHandler::StartNovell(bool IsAdmin, std::uint32_t ASessionId) {
  std::lock_guard lock(FChecksLock);
  FNovellThreads.emplace_back([this, IsAdmin, ASessionId](std::stop_token AStop) {
    std::mutex pause;
    std::condition_variable_any woken;
    std::unique_lock hold(pause);
    // The predicate never holds, so the wait ends after kNovellPause or at once on a stop request.
    // The stop_requested test tells the two apart.
    if (woken.wait_for(hold, AStop, kNovellPause, [] { return false; }) || AStop.stop_requested()) return;
    // The stop token is passed on, so Stop is not held up for the full query.
    const std::string name = FContext.NovellUserName(AStop);
    if (AStop.stop_requested()) return;
    const bool sessionLimit = FContext.EnableSessionLimit && FContext.EnableSessionLimit();
    if (!sessionLimit || (IsAdmin && FContext.Settings->SessionLimitOnly4Nonadmins())) {
      const std::string current = FContext.CurrentUserName ? FContext.CurrentUserName() : std::string();
      // Unlike the direct path, the Novell path reports the change from the current user rather
      // than from nobody.
      FContext.Journal->UserChanged(current, name, "", IsAdmin);
      if (FContext.Wake) FContext.Wake();
      if (sessionLimit) {
        FContext.ConsoleLocker->SetSLUserChecked(true);
        if (FContext.SendSLUserChecked) FContext.SendSLUserChecked("", ASessionId);
      }
      return;
    }
    // The Novell path always checks on the console screen.
    StartCheck(TLoginScreen{FContext.ConsoleLocker, nullptr, ASessionId, ""}, name, IsAdmin);
  });
}

std::optional<TLoginScreen> TLoginHandler::Screen(std::uint32_t ASessionId) const {
  // Without a session list, every session id maps to the console locker.
  if (FContext.Sessions == nullptr) return TLoginScreen{FContext.ConsoleLocker, nullptr, ASessionId, ""};
  TUserSessionPtr entry = FContext.Sessions->GetUserSessionBySessionId(ASessionId);
  // An unknown session gives no screen; callers log or return.
  if (!entry) return std::nullopt;
  TLoginScreen screen{&entry->Locker(), entry, ASessionId, entry->Hostname()};
  return screen;
}

void TLoginHandler::TerminateCheck(TLocker& ALocker) {
  try {
    // A failed stop is only logged, so the login or logout goes on.
    ALocker.TerminateCheckUserThread();
  } catch (const std::exception& e) {
    TLogger::Info(std::string("Error while terminating check user thread ") + e.what());
  }
}

void TLoginHandler::LoginUser(const std::string& FQN, bool IsAdmin, const std::string& AHostname,
                              std::uint32_t ASessionId) {
  TLogger::Finest(fmt::format("Login handler login: {} isadmin {}", FQN, TrueFalse(IsAdmin)));
  if (FContext.CustomAuthentification) {
    // Everybody else signs on through the login form of the lock screen.
    if (IsAdmin && FContext.LocalAdminAutoUnlockScreen && FContext.LocalAdminAutoUnlockScreen()) {
      TLogger::Fine("Fake admin, logged in");
      // A new locker starts with this flag set, so this runs only after a logout has cleared it.
      // Repeated logon notices do not log in twice.
      if (!FContext.ConsoleLocker->GetCustomUserLogginned()) {
        FContext.ConsoleLocker->SetCustomUserLogginned(true);
        std::string user;
        std::string domain;
        TUserCache::SeparateDomainAndUser(FQN, user, domain);
        // Only the bare user name goes on; the domain is dropped.
        FContext.CustomLogin->LoginUser(user, "", nullptr);
      }
    }
    return;
  }
  if (FContext.NovellAgent && FContext.NovellUserName) {
    StartNovell(IsAdmin, ASessionId);
    return;
  }
  const std::optional<TLoginScreen> screen = Screen(ASessionId);
  if (!screen) {
    TLogger::Info(fmt::format("Login handler: no session {} to check the user in", ASessionId));
    return;
  }
  const bool sessionLimit = FContext.EnableSessionLimit && FContext.EnableSessionLimit();
  // The user is reported directly when the session limit is off, or when the user is an exempt
  // administrator. In the exempt case the user is still marked as checked.
  if (!sessionLimit || (IsAdmin && FContext.Settings->SessionLimitOnly4Nonadmins())) {
    FContext.Journal->UserChangedWithHostname("", FQN, AHostname, IsAdmin);
    if (FContext.Wake) FContext.Wake();
    if (sessionLimit) {
      screen->Locker->SetSLUserChecked(true);
      if (FContext.SendSLUserChecked) FContext.SendSLUserChecked(AHostname, ASessionId);
    }
    return;
  }
  StartCheck(*screen, FQN, IsAdmin);
}

void TLoginHandler::StartCheck(const TLoginScreen& AScreen, const std::string& FQN, bool IsAdmin) {
  // The screen's previous check is stopped before the new one is built.
  TerminateCheck(*AScreen.Locker);
  std::string user;
  std::string domain;
  TUserCache::SeparateDomainAndUser(FQN, user, domain);
  const auto check =
      TCheckUserThread::Create(user, AScreen.Hostname, IsAdmin, domain, CheckContext(AScreen, user, domain, IsAdmin));
  {
    std::lock_guard lock(FChecksLock);
    // Expired entries are pruned, so FChecks does not grow with every login.
    std::erase_if(FChecks, [](const std::weak_ptr<TCheckUserThread>& weak) { return weak.expired(); });
    FChecks.push_back(check);
  }
  try {
    AScreen.Locker->ReplaceCheckUserThread(check);
  } catch (const std::exception& e) {
    TLogger::Info(std::string("Error while terminating check user thread ") + e.what());
  }
  // Started only once it is registered, so Stop or the next login can reach it.
  check->Start();
}

TCheckUserContext TLoginHandler::CheckContext(const TLoginScreen& AScreen, const std::string& AUser,
                                              const std::string& ADomain, bool IsAdmin) {
  TCheckUserContext check;
  check.BypassAccounts = FContext.Settings->BypassAccounts();
  if (FContext.CheckUserSender) check.Send = FContext.CheckUserSender();
  check.Wait = FContext.Wait;
  // The journal names users "domain\user", as the logoff will.
  const std::string fqn = ADomain.empty() ? AUser : ADomain + "\\" + AUser;
  // The callbacks capture this and a copy of the screen.
  check.Pass = [this, AScreen, fqn, IsAdmin] { PassUser(AScreen, fqn, IsAdmin); };
  check.Allowed = [this, AScreen](const TCheckUserResult& AResult) {
    // The session limit starts only when the check returns a positive limit.
    if (AResult.FSessionLimit > 0 && FContext.StartSessionLimit) {
      FContext.StartSessionLimit(AScreen.SessionId, AScreen.Hostname, AResult.FSessionLimit, AResult.FAlertInterval,
                                 AResult.FHideTimer);
    }
    // A message that is empty or only whitespace is not shown.
    if (!Trim(AResult.FAlertMessage).empty() && FContext.ShowMessage) {
      FContext.ShowMessage(AResult.FAlertMessage, AScreen.SessionId, AScreen.Hostname);
    }
  };
  check.Refused = [this, AScreen](const std::string& AMessage) {
    if (FContext.MessageLogout) FContext.MessageLogout(AMessage, AScreen.SessionId, AScreen.Hostname);
  };
  return check;
}

void TLoginHandler::PassUser(const TLoginScreen& AScreen, const std::string& FQN, bool IsAdmin) {
  AScreen.Locker->SetSLUserChecked(true);
  FContext.Journal->UserChangedWithHostname("", FQN, AScreen.Hostname, IsAdmin);
  if (FContext.Wake) FContext.Wake();
  if (FContext.SendSLUserChecked) FContext.SendSLUserChecked(AScreen.Hostname, AScreen.SessionId);
}

std::string TLoginHandler::SynchronousCheck(const std::string& FQN, bool IsAdmin, std::uint32_t ASessionId) {
  // Always checks on the console with an empty host name. The check goes into FChecks so Stop can
  // reach it, but it is not kept by the locker.
  const TLoginScreen console{FContext.ConsoleLocker, nullptr, ASessionId, ""};
  std::string user;
  std::string domain;
  TUserCache::SeparateDomainAndUser(FQN, user, domain);
  const auto check = TCheckUserThread::Create(user, "", IsAdmin, domain, CheckContext(console, user, domain, IsAdmin));
  {
    std::lock_guard lock(FChecksLock);
    std::erase_if(FChecks, [](const std::weak_ptr<TCheckUserThread>& weak) { return weak.expired(); });
    FChecks.push_back(check);
  }
  // Runs on the caller's thread and returns the check's result.
  return check->SynchronousCheck();
}

void TLoginHandler::LogoutUser(const std::string& Username, std::uint32_t ASessionId) {
  TLogger::Fine("Login handler logout - " + Username);
  const std::optional<TLoginScreen> screen = Screen(ASessionId);
  if (!screen) return;
  TLocker& locker = *screen->Locker;
  // A logout with an empty name counts as a duplicate, unless a custom user is logged in under
  // custom authentication.
  if ((!FContext.CustomAuthentification || !locker.GetCustomUserLogginned()) && Username.empty()) {
    TLogger::Fine("Doubled logout? Doing nothing");
    return;
  }
  if (FContext.CustomAuthentification) {
    locker.SetCustomUserLogginned(false);
    FContext.CustomLogin->LogoutUser();
  } else {
    if (screen->Session) {
      FContext.Journal->UserChangedWithHostname(screen->Session->Username(), "", screen->Hostname, false);
    } else {
      // Without an entry, the current-user hook names who logged off, falling back to the name
      // given.
      const std::string current = FContext.CurrentUserName ? FContext.CurrentUserName() : Username;
      FContext.Journal->UserChanged(current, "", "", false);
    }
    if (FContext.Wake) FContext.Wake();
  }
  // The check and the session limit are stopped before the flag clears, and the session entry is
  // removed last.
  TerminateCheck(locker);
  if (FContext.StopSessionLimit) FContext.StopSessionLimit(ASessionId, screen->Hostname);
  if (FContext.ReloadEnableSessionLimit) FContext.ReloadEnableSessionLimit();
  locker.SetSLUserChecked(false);
  if (screen->Session && FContext.Sessions != nullptr) FContext.Sessions->RemoveUserSession(screen->Session);
}

}  // namespace kestrum
