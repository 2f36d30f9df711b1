#pragma once
// The service's side of the UI modules' requests: the state report a UI module
// asks for at start, the unlock forms, the steps of a custom login, the station
// actions (station_action_request.cpp) and the instructor's class exchange
// (class_exchange_request.cpp).
#include <pugixml.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/desk_requests.h"
#include "common/local_link.h"
#include "common/lock_screen_rule.h"
#include "platform/types.h"
#include "service/localserver/delayed_tasks.h"
#include "service/localserver/password_attempts.h"
#include "service/serverlink/web_authenticate.h"

namespace kestrum {

class TLocker;
class TSettings;
class TUIModuleConnector;
class TUserSession;
using TUserSessionPtr = std::shared_ptr<TUserSession>;

// A login check asked for by the UI module of a session.
struct TLoginCheck {
  std::uint32_t SessionId = 0;
  std::string UserName;
  std::string Password;
  // The UI module says it matched the cached accounts; the checker decides.
  bool IsMACorrect = false;
  std::vector<locallink::TLinkParam> Params;
};

// A login to complete: at once after a check, or after the agreement was accepted.
struct TLoginCompletion {
  std::uint32_t SessionId = 0;
  std::string UserId;
  std::string UserName;
  std::vector<locallink::TLinkParam> Params;
  int SessionLimit = -1;
  int AlertInterval = -1;
  bool HideTimer = false;
  // Completed by "process_login" after the agreement (or the plug-in's delay).
  bool Deferred = false;
};

// What the handler works with. Connector, Settings and ConsoleLocker are required;
// every function may be left empty (the comment says what counts then).
struct TUIRequestContext {
  TUIModuleConnector* Connector = nullptr;
  TSettings* Settings = nullptr;
  TLocker* ConsoleLocker = nullptr;
  // Empty: false.
  std::function<bool()> CustomAuthentificationEnabled;
  std::function<bool()> EnableSessionLimit;
  // The login handler's check of a user name and password. Empty, or nothing
  // answered: no check is possible, and the answer is an unsuccessful one.
  std::function<std::optional<TAuthResult>(const TLoginCheck&)> CheckLogin;
  // The authorization plug-in's "no immediate login" flag. Empty: false.
  std::function<bool()> NoImmediateLogin;
  // The rest of a login after the console locker's custom-login flag is set:
  // the message-logout manager, the custom login processor, the session limit.
  std::function<void(const TLoginCompletion&)> CompleteLogin;
  // The domain user's check; answers the refusal text (empty: the user may stay)
  // and logs the user in when allowed. Empty, or nothing answered: only a
  // disabled check lets the user stay, and nobody is logged in.
  std::function<std::optional<std::string>(std::uint32_t ASessionId, const std::vector<locallink::TLinkParam>& AParams)>
      ProcessDomainLogin;
  // The session-limit block was unlocked for the session's user: the journal's
  // user change and the wake-up of the ping loop.
  std::function<void(const std::string& FQN, const std::string& Hostname, bool IsAdmin)> SLUserChecked;
  // The authorization plug-in's action of the logoff button. Empty, or nothing
  // answered: the plug-in has none.
  std::function<std::optional<int>()> LogoffButtonAction;
  // The lab server took a class command: its next control state may unlock the
  // station, so it is asked for now rather than at the next ping. Empty: nothing.
  std::function<void()> ClassChanged;
  // The pause before the service acts on an unlock, so that the UI module has its
  // answer before the service's own command reaches it.
  std::chrono::milliseconds ReplyDelay{250};
  // The clock of the pauses between password attempts. Empty: the steady clock.
  TPasswordAttempts::TNow Now;
};

// The unlock password as the instructor typed it against the product key's
// "telephone" (Base64 of its MD5 digest), in constant time. Without a
// "telephone" value no password is accepted.
bool CheckUnlockPassword(std::string_view APassword);

class TUIRequestHandler {
 public:
  // Raises std::invalid_argument when a required member is missing.
  explicit TUIRequestHandler(TUIRequestContext AContext);
  ~TUIRequestHandler();
  TUIRequestHandler(const TUIRequestHandler&) = delete;
  TUIRequestHandler& operator=(const TUIRequestHandler&) = delete;

  // One request of the UI module of the session (the session its credentials
  // name): decrypted with that session's key only, handled, and the answer
  // encrypted the same way. A body that does not decrypt or parse gets the fixed
  // false answer. Empty when the session has no key (nothing could be encrypted
  // for it). Never raises.
  TBytes DoHandleUIModuleRequest(std::uint32_t ASessionId, const TBytes& ABody);
  // The same for a decrypted text; answers the plain answer. Raises for a text
  // that is not a command, and for a missing or wrong required element.
  std::string HandleRequestText(std::uint32_t ASessionId, const std::string& AText);

  // Cancels the unlocks still waiting for their pause and joins them.
  void Stop();
  // Waits until every pending unlock has run; for tests.
  void WaitForPendingTasks();

 private:
  std::string GetStatus(std::uint32_t ASessionId, const pugi::xml_node& ARequest, std::uint32_t AKey);
  locallink::TUnlockOutcome AdminUnlock(std::uint32_t ASessionId, const pugi::xml_node& ARequest);
  // "logoff_session": the session of the request's own key, never another.
  bool LogoffSession(std::uint32_t ASessionId, const pugi::xml_node& ARequest);
  // "shutdown_station": log off, shut down or restart for the login form, the
  // lock screen's forms, the logoff button or the inactivity watch, as the
  // service's own state and settings allow; carried out after the answer.
  std::optional<TStationAction> ShutdownStation(std::uint32_t ASessionId, const pugi::xml_node& ARequest);
  // "class_exchange": the instructor's command relayed to the lab server, only
  // while the session's screen shows the lock on an instructor-dashboard station.
  locallink::TClassAnswer ClassExchange(std::uint32_t ASessionId, const pugi::xml_node& ARequest);
  locallink::TUnlockOutcome UnlockSL(std::uint32_t ASessionId, const pugi::xml_node& ARequest);
  void CheckLogin(std::uint32_t ASessionId, const pugi::xml_node& ARequest, pugi::xml_node AAnswer);
  void ProcessLogin(std::uint32_t ASessionId, const pugi::xml_node& ARequest);
  void ProcessDomainLogin(std::uint32_t ASessionId, const pugi::xml_node& ARequest, pugi::xml_node AAnswer);
  void CompleteLogin(const TLoginCompletion& ALogin);
  // The session named in the request must be the one of the credentials.
  void CheckSessionAttribute(std::uint32_t ASessionId, const pugi::xml_node& ARequest) const;
  // Whether the request's unlock password is right; compared only when the
  // session may try one now (else paused, with the wait). AWhat names the
  // unlock in the log.
  locallink::TUnlockOutcome UnlockPasswordAccepted(std::uint32_t ASessionId, const pugi::xml_node& ARequest,
                                                   const char* AWhat);
  // The session's own entry on a multi-session station (null: the console's).
  TUserSessionPtr SessionEntry(std::uint32_t ASessionId) const;
  // What decides whether the session's screen shows the lock.
  TLockFacts SessionLockFacts(std::uint32_t ASessionId) const;

  const TUIRequestContext FContext;
  // Both unlocks check the one instructor password, so they share the count;
  // logins check other passwords and have their own.
  TPasswordAttempts FUnlockAttempts;
  TPasswordAttempts FLoginAttempts;
  // Per session, the login check that succeeded last and waits for its completion.
  std::mutex FChecksLock;
  std::map<std::uint32_t, TLoginCompletion> FPassedChecks;
  TDelayedTasks FTasks;
};

}  // namespace kestrum
