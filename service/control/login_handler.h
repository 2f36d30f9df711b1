#pragma once
// What happens when somebody starts and stops using a screen: the user check
// with the lab server before a user may work when session limits are on (or
// no check), the custom login's administrator, and the reports of both to the
// journal. A check belongs to the session it was started for: its outcome acts
// on that session only, and a logoff ends it.
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "common/communication.h"
#include "service/control/check_user_thread.h"
#include "service/sessions/user_session.h"

namespace kestrum {

class TCustomLoginProcessor;
class TGuardEventsInfo;
class TLocker;
class TSettings;

// One screen: the console, or a session of a multi-session station.
struct TLoginScreen {
  TLocker* Locker = nullptr;
  // The multi-session entry (it keeps its locker alive); empty for the console.
  TUserSessionPtr Session;
  std::uint32_t SessionId = 0;
  std::string Hostname;
};

struct TLoginHandlerContext {
  // Required.
  TSettings* Settings = nullptr;
  TLocker* ConsoleLocker = nullptr;
  TGuardEventsInfo* Journal = nullptr;
  // The session list of a multi-session station; empty on a single-session one.
  TUserSessionsList* Sessions = nullptr;
  // Custom logon is in force (then CustomLogin is set).
  bool CustomAuthentification = false;
  TCustomLoginProcessor* CustomLogin = nullptr;
  // The Novell agent lies in the program folder.
  bool NovellAgent = false;
  // Session limits are on (the service's flag); reloaded from the settings at
  // each logout.
  std::function<bool()> EnableSessionLimit;
  std::function<void()> ReloadEnableSessionLimit;
  // Wakes the ping loop so that the server hears of a change at once.
  std::function<void()> Wake;
  // The console's user as the journal knows it.
  std::function<std::string()> CurrentUserName;
  // Tells the screen's UI module that its user passed the check.
  std::function<void(const std::string& AHostname, std::uint32_t ASessionId)> SendSLUserChecked;
  // Shows the message and logs the session off 10 s later.
  std::function<bool(const std::string& AMessage, std::uint32_t ASessionId, const std::string& AHostname)>
      MessageLogout;
  // Shows a message to the session's user.
  std::function<void(const std::string& AMessage, std::uint32_t ASessionId, const std::string& AHostname)> ShowMessage;
  // The screen's session limit.
  std::function<void(std::uint32_t ASessionId, const std::string& AHostname, int ALimit, int AnAlert, bool AHide)>
      StartSessionLimit;
  std::function<void(std::uint32_t ASessionId, const std::string& AHostname)> StopSessionLimit;
  // Sends a check-user request to the lab server; taken when a check starts, so
  // that the check carries the address and password it started with.
  std::function<std::function<TRequestAnswer(const std::string&)>()> CheckUserSender;
  // The plug-in's "LocalAdminAutoUnlockScreen".
  std::function<bool()> LocalAdminAutoUnlockScreen;
  // With the Novell agent: the Novell name of the console's user, reported or
  // checked in place of the logon's (the agent may take seconds; a stop ends it).
  std::function<std::string(std::stop_token)> NovellUserName;
  // The pauses of the checks; empty: real ones (tests count them here).
  std::function<void(std::chrono::milliseconds)> Wait;
};

class TLoginHandler {
 public:
  // Raises std::invalid_argument when a required member is missing.
  explicit TLoginHandler(TLoginHandlerContext AContext);
  ~TLoginHandler();
  TLoginHandler(const TLoginHandler&) = delete;
  TLoginHandler& operator=(const TLoginHandler&) = delete;

  // A logon of FQN ("domain\user") in the session; AHostname is the session's
  // client host on a multi-session station, empty for the console.
  void LoginUser(const std::string& FQN, bool IsAdmin, const std::string& AHostname, std::uint32_t ASessionId);
  void LogoutUser(const std::string& Username, std::uint32_t ASessionId);

  // Checks FQN once for the console, on the caller's thread: the refusal text,
  // empty when the user may stay (then only the session limit and the message
  // are handled; the caller records the login).
  std::string SynchronousCheck(const std::string& FQN, bool IsAdmin, std::uint32_t ASessionId);
  // Starts the check of a user on the screen, ending the screen's running one.
  void StartCheck(const TLoginScreen& AScreen, const std::string& FQN, bool IsAdmin);

  // The console's screen, or the multi-session entry of the session; nothing
  // when a multi-session station does not know the session.
  std::optional<TLoginScreen> Screen(std::uint32_t ASessionId) const;

  // Every running check is told to stop; none acts after this.
  void Stop();

  // The Novell path of a logon: after a short pause, the Novell name of the
  // console's user is reported at once or checked like a logon's.
  void StartNovell(bool IsAdmin, std::uint32_t ASessionId);

 private:
  // The outcomes of a check of the screen.
  TCheckUserContext CheckContext(const TLoginScreen& AScreen, const std::string& AUser, const std::string& ADomain,
                                 bool IsAdmin);
  void PassUser(const TLoginScreen& AScreen, const std::string& FQN, bool IsAdmin);
  static void TerminateCheck(TLocker& ALocker);

  const TLoginHandlerContext FContext;
  std::mutex FChecksLock;
  std::vector<std::weak_ptr<TCheckUserThread>> FChecks;
  std::list<std::jthread> FNovellThreads;
};

}  // namespace kestrum
