/*
 * Answers the requests that UI modules send over the local link. Each body is decrypted with its
 * session's key, parsed as a command element and dispatched by its name attribute to a handler
 * that fills the XML response, which is then encrypted with the same key. Unlock passwords are
 * checked against a stored digest, with attempts throttled per session by FUnlockAttempts; login
 * checks are throttled by FLoginAttempts. A successful login check is completed at once or kept in
 * FPassedChecks, under FChecksLock, until a matching process_login. Work that must follow the
 * reply runs through FTasks after FContext.ReplyDelay.
 */
#include "service/localserver/ui_request.h"

#include <fmt/format.h>

#include <chrono>
#include <stdexcept>
#include <utility>

#include "common/crypto.h"
#include "common/desk_requests.h"
#include "common/link_xml.h"
#include "common/logger.h"
#include "common/settings.h"
#include "common/utils.h"
#include "common/win_utils.h"
#include "platform/platform.h"
#include "service/control/locker.h"
#include "service/localserver/ui_module_connector.h"
#include "service/serverlink/server_request.h"
#include "service/sessions/user_session.h"

namespace kestrum {

namespace {

constexpr const char* kLoginNotAvailable = "Login is not available";
constexpr const char* kUserCheckNotAvailable = "User check is not available";

using locallink::AppendBoolean;
using locallink::AppendInteger;
using locallink::AppendText;
using locallink::ToText;
using locallink::TUnlockOutcome;
using locallink::TUnlockVerdict;

// A missing child gives an empty string, since pugixml's text().get() on a null node returns an
// empty string.
std::string ChildText(const pugi::xml_node& ANode, const char* AName) { return ANode.child(AName).text().get(); }

std::string RequiredText(const pugi::xml_node& ANode, const char* AName) {
  return locallink::RequiredChild(ANode, AName).text().get();
}

// An element that must be there; empty counts as the given value.
int RequiredInteger(const pugi::xml_node& ANode, const char* AName, int AEmpty) {
  const std::string text = Trim(RequiredText(ANode, AName));
  return text.empty() ? AEmpty : locallink::ReadLinkInt(text);
}

// Collects every param child as a name and text pair in document order; a param without a name
// attribute gets an empty name.
std::vector<locallink::TLinkParam> ReadParams(const pugi::xml_node& ARequest) {
  std::vector<locallink::TLinkParam> params;
  for (const pugi::xml_node& param : ARequest.children("param")) {
    params.push_back({param.attribute("name").value(), param.text().get()});
  }
  return params;
}

// Answer for a login check when no CheckLogin callback is set or it returned nothing; the result
// code is 1.
TAuthResult LoginNotAvailable() {
  TAuthResult result;
  result.ErrorMessage = kLoginNotAvailable;
  result.ResultCode = 1;
  return result;
}

// Whole seconds, rounded up: a wait of 0.2 s is still a wait.
long long SecondsUp(TPasswordAttempts::TClock::duration AWait) {
  return std::chrono::ceil<std::chrono::seconds>(AWait).count();
}

// Answer for a login check refused while attempts are paused, with the wait in whole seconds
// rounded up.
TAuthResult TooManyLogins(TPasswordAttempts::TClock::duration AWait) {
  TAuthResult result;
  result.ErrorMessage = fmt::format("Too many failed logins: try again in {} s", SecondsUp(AWait));
  result.ResultCode = 1;
  return result;
}

}  // namespace

// The stored value is compared with the Base64 text of the MD5 digest of the typed password,
// through TCrypto::SameSecret. An empty stored value accepts no password.
bool CheckUnlockPassword(std::string_view APassword) {
  const std::string expected = TUtils::ReadRegistryKey("telephone");
  if (expected.empty()) return false;
  const std::string typed = TBase64::EncodeBase64(TCrypto::CalculateMD5(APassword));
  return TCrypto::SameSecret(typed, expected);
}

// Throws when the connector, the settings or the console locker is missing, since the handlers
// dereference them without checks. Both attempt trackers read time from FContext.Now.
TUIRequestHandler::TUIRequestHandler(TUIRequestContext AContext)
    : FContext(std::move(AContext)), FUnlockAttempts(FContext.Now), FLoginAttempts(FContext.Now) {
  if (FContext.Connector == nullptr || FContext.Settings == nullptr || FContext.ConsoleLocker == nullptr) {
    throw std::invalid_argument("The UI request handler needs the connector, the settings and the console locker");
  }
}

TUIRequestHandler::~TUIRequestHandler() { Stop(); }

void TUIRequestHandler::Stop() { FTasks.Stop(); }

void TUIRequestHandler::WaitForPendingTasks() { FTasks.Wait(); }

// A session without a link key gets an empty reply, since nothing could be sealed for it. Any
// failure while checking the size, decrypting or handling the request turns into the false answer,
// which is still encrypted; only a failure to encrypt gives an empty reply.
TBytes TUIRequestHandler::DoHandleUIModuleRequest(std::uint32_t ASessionId, const TBytes& ABody) {
  const auto key = FContext.Connector->SessionKey(ASessionId);
  if (!key) {
    // Nothing can be answered that this caller could read: no UI module of that
    // session was started by this service.
    TLogger::Info(fmt::format("UI Module request refused: session {} has no link key", ASessionId));
    return {};
  }
  std::string answer;
  try {
    // The size is checked before decrypting, so an oversized body is never decrypted.
    if (ABody.size() > locallink::kMaxRequestBodySize) {
      throw locallink::ELinkError(fmt::format("The request of {} bytes is too large", ABody.size()));
    }
    const std::string text = locallink::DecryptBody(*key, ABody);
    // Redaction runs only when finest logging is on.
    if (TLogger::IsEnabled(logFinest)) TLogger::Finest("UI Module request " + RedactSecrets(text));
    answer = HandleRequestText(ASessionId, text);
  } catch (const std::exception& e) {
    TLogger::Info(std::string("Error parsing UI Module Request ") + e.what());
    answer = std::string(locallink::kFalseAnswer);
  }
  TLogger::Finest("Response for UI Module " + answer);
  try {
    return locallink::EncryptBody(*key, answer);
  } catch (const std::exception& e) {
    TLogger::Info(std::string("Error answering UI Module Request ") + e.what());
    return {};
  }
}

// Requires a command root. get_status builds its own answer; every other name gets a response
// element carrying a fresh key plus whatever its handler adds, so an unknown name is answered with
// the key alone. Handlers throw on bad input, which DoHandleUIModuleRequest turns into the false
// answer.
std::string TUIRequestHandler::HandleRequestText(std::uint32_t ASessionId, const std::string& AText) {
  pugi::xml_document request;
  const pugi::xml_node root = locallink::ParseLinkXml(AText, request);
  if (std::string_view(root.name()) != "command") {
    throw locallink::ELinkError(fmt::format("A command was expected, not {}", root.name()));
  }
  const std::string name = root.attribute("name").value();
  const std::uint32_t key = locallink::NewMessageKey();
  if (name == "get_status") return GetStatus(ASessionId, root, key);

  pugi::xml_document document;
  pugi::xml_node answer = document.append_child("response");
  answer.append_attribute("key") = key;
  if (name == "admin_unlock") {
    locallink::AppendUnlockOutcome(answer, AdminUnlock(ASessionId, root));
  } else if (name == "unlock_sl") {
    locallink::AppendUnlockOutcome(answer, UnlockSL(ASessionId, root));
  } else if (name == "process_login") {
    ProcessLogin(ASessionId, root);
  } else if (name == "process_domain_login") {
    ProcessDomainLogin(ASessionId, root, answer);
  } else if (name == "check_login") {
    CheckLogin(ASessionId, root, answer);
  } else if (name == "logoff_session") {
    answer.append_attribute("result") = LogoffSession(ASessionId, root);
  } else if (name == "shutdown_station") {
    locallink::AppendStationActionAnswer(answer, ShutdownStation(ASessionId, root));
  } else if (name == "class_exchange") {
    locallink::AppendClassAnswer(answer, ClassExchange(ASessionId, root));
  } else if (name == "lock_lost") {
    CheckSessionAttribute(ASessionId, root);
    // Bounded: the reason goes to the log and the journal.
    FContext.Connector->LockLostByUIModule(ASessionId, ChildText(root, "reason").substr(0, 512));
    answer.append_attribute("result") = true;
  } else {
    TLogger::Fine("Unknown UI Module request " + name);
  }
  return ToText(document);
}

// Asks the platform to log off the calling session; a refusal or an exception gives false.
bool TUIRequestHandler::LogoffSession(std::uint32_t ASessionId, const pugi::xml_node& ARequest) {
  // Only the session whose key the request was sealed with: its own.
  CheckSessionAttribute(ASessionId, ARequest);
  TLogger::Info(fmt::format("The UI module of session {} asks to log its session off", ASessionId));
  try {
    if (platform::Current().TerminalServices().LogoffSession(ASessionId)) return true;
    TLogger::Info(fmt::format("Logoff of session {} was refused", ASessionId));
  } catch (const std::exception& e) {
    TLogger::Info(fmt::format("Logoff of session {} failed {}", ASessionId, e.what()));
  }
  return false;
}

// Checks the session_id attribute against the session whose key sealed the request; the attribute
// may be missing only in single-session mode. Example: a request sealed for session 2 with
// session_id="3" throws, so the caller gets the false answer.
void TUIRequestHandler::CheckSessionAttribute(std::uint32_t ASessionId, const pugi::xml_node& ARequest) const {
  const pugi::xml_attribute attribute = ARequest.attribute("session_id");
  if (!attribute) {
    if (FContext.Connector->SupportMultipleSessions()) throw locallink::ELinkError("Attribute session_id is missing");
    return;
  }
  if (locallink::ReadLinkInt(attribute.value()) != static_cast<std::int64_t>(ASessionId)) {
    throw locallink::ELinkError("The request names another session than its credentials");
  }
}

// Throttled per session by FUnlockAttempts. A paused attempt returns Paused with the wait in whole
// seconds and a wrong password returns Wrong; only a right password calls Succeeded and returns
// Accepted.
TUnlockOutcome TUIRequestHandler::UnlockPasswordAccepted(std::uint32_t ASessionId, const pugi::xml_node& ARequest,
                                                         const char* AWhat) {
  const TPasswordAttempts::TDecision attempt = FUnlockAttempts.Begin(ASessionId);
  if (!attempt.Allowed) {
    const long long wait = SecondsUp(attempt.Wait);
    TLogger::Info(fmt::format("{} refused in session {}: too many wrong passwords, the next attempt in {} s", AWhat,
                              ASessionId, wait));
    return {TUnlockVerdict::Paused, wait};
  }
  if (!CheckUnlockPassword(ChildText(ARequest, "password"))) {
    TLogger::Info(fmt::format("{} refused in session {}: wrong password", AWhat, ASessionId));
    return {TUnlockVerdict::Wrong, 0};
  }
  FUnlockAttempts.Succeeded(ASessionId);
  return {TUnlockVerdict::Accepted, 0};
}

// Returns the session's registry entry in multi-session mode. It is null in single-session mode or
// without a registry, and callers then use the console locker.
TUserSessionPtr TUIRequestHandler::SessionEntry(std::uint32_t ASessionId) const {
  if (!FContext.Connector->SupportMultipleSessions() || FContext.Connector->Sessions() == nullptr) return nullptr;
  return FContext.Connector->Sessions()->GetUserSessionBySessionId(ASessionId);
}

// Collects lock facts from the session's locker, falling back to the console locker; each callback
// flag reads false when its callback is not set.
TLockFacts TUIRequestHandler::SessionLockFacts(std::uint32_t ASessionId) const {
  const TUserSessionPtr session = SessionEntry(ASessionId);
  const TLocker& locker = session ? session->Locker() : *FContext.ConsoleLocker;
  TLockFacts facts;
  facts.Locked = locker.LockedStatus();
  facts.CustomAuthentificationEnabled =
      FContext.CustomAuthentificationEnabled && FContext.CustomAuthentificationEnabled();
  facts.CustomUserLogginned = locker.GetCustomUserLogginned();
  facts.EnableSessionLimit = FContext.EnableSessionLimit && FContext.EnableSessionLimit();
  facts.SLUserChecked = locker.SLUserChecked();
  return facts;
}

// Both port and session_id are required here, and session_id must match the sealing session.
std::string TUIRequestHandler::GetStatus(std::uint32_t ASessionId, const pugi::xml_node& ARequest, std::uint32_t AKey) {
  TLogger::Finest("Process UI Request: get status");
  const int port = locallink::ReadLinkInt(Trim(RequiredText(ARequest, "port")));
  const int sessionId = locallink::ReadLinkInt(Trim(RequiredText(ARequest, "session_id")));
  if (sessionId != static_cast<std::int64_t>(ASessionId)) {
    throw locallink::ELinkError("The request names another session than its credentials");
  }

  TUIModuleConnector& connector = *FContext.Connector;
  // Only an explicit false for lock_holds_input is passed to the connector; a missing element or
  // true changes nothing.
  if (const pugi::xml_node holds = ARequest.child("lock_holds_input")) {
    if (locallink::ParseLinkBool(holds.text().get()) == false) connector.NoteLockHoldsNoInput(ASessionId);
  }
  locallink::TStatusAnswer status;
  TUserSessionPtr session;
  const TLocker* locker = FContext.ConsoleLocker;
  // In multi-session mode, a session unknown to the registry keeps the console locker, an empty
  // hostname and no recorded port.
  if (connector.SupportMultipleSessions()) {
    if (connector.Sessions() != nullptr) session = connector.Sessions()->GetUserSessionBySessionId(ASessionId);
    if (session) {
      locker = &session->Locker();
      status.Hostname = session->Hostname();
      connector.RecordUIModulePort(ASessionId, port);
    }
  } else {
    connector.RecordUIModulePort(ASessionId, port);
    status.Hostname = FContext.Settings->MachineName();
  }
  status.LockStatus = locker->LockedStatus();
  status.LoginStatus = locker->GetCustomUserLogginned();
  status.CustomAuth = FContext.CustomAuthentificationEnabled && FContext.CustomAuthentificationEnabled();
  status.EnableSL = FContext.EnableSessionLimit && FContext.EnableSessionLimit();
  status.SLUserChecked = locker->SLUserChecked();
  status.SettingsXml = FContext.Settings->ToXmlString(false);
  status.BannersXml = connector.BannersXml();
  status.UISwitches = connector.UISwitches();
  status.CommandCounter = connector.CommandCounterAtStart(ASessionId);
  status.MultiSession = connector.SupportMultipleSessions();
  // A failed session query only leaves LogonTime unset.
  try {
    if (const auto info = platform::Current().TerminalServices().QuerySession(ASessionId)) {
      status.LogonTime = info->LogonTime;
    }
  } catch (const std::exception& e) {
    TLogger::Fine(std::string("Can not query the session - ") + e.what());
  }
  return locallink::StatusAnswer(status, AKey);
}

// The answer goes back before the lock is lifted: SetAdminLocked(false) runs as a task after
// ReplyDelay.
TUnlockOutcome TUIRequestHandler::AdminUnlock(std::uint32_t ASessionId, const pugi::xml_node& ARequest) {
  TLogger::Finest("Process UI Request: admin unlock");
  CheckSessionAttribute(ASessionId, ARequest);
  const TUnlockOutcome outcome = UnlockPasswordAccepted(ASessionId, ARequest, "Administrator unlock");
  if (outcome.Verdict != TUnlockVerdict::Accepted) return outcome;
  const TUserSessionPtr session = SessionEntry(ASessionId);
  TLocker* locker = session ? &session->Locker() : FContext.ConsoleLocker;
  // The session entry rides along so that its locker outlives a logoff meanwhile.
  FTasks.Run(FContext.ReplyDelay, [locker, session] { locker->SetAdminLocked(false); });
  return outcome;
}

// After a right password, marks the session-limit user check as passed for the session's user and
// informs the SLUserChecked callback. After ReplyDelay, it pushes the checked state to the UI
// module.
TUnlockOutcome TUIRequestHandler::UnlockSL(std::uint32_t ASessionId, const pugi::xml_node& ARequest) {
  TLogger::Finest("Process UI Request: unlock sl user");
  CheckSessionAttribute(ASessionId, ARequest);
  const TUnlockOutcome outcome = UnlockPasswordAccepted(ASessionId, ARequest, "Session-limit unlock");
  if (outcome.Verdict != TUnlockVerdict::Accepted) return outcome;
  const TUserSessionPtr session = SessionEntry(ASessionId);
  TLocker& locker = session ? session->Locker() : *FContext.ConsoleLocker;
  const std::string hostname = session ? session->Hostname() : std::string();

  std::optional<platform::TSessionInfo> info;
  try {
    info = platform::Current().TerminalServices().QuerySession(ASessionId);
  } catch (const std::exception& e) {
    TLogger::Fine(std::string("Can not query the session - ") + e.what());
  }
  const std::string user = info ? info->User : std::string();
  const std::string fqn = (info ? info->Domain : std::string()) + "\\" + user;
  TLogger::Info("Login:  FQN=" + fqn);
  // The password was right; the form goes away and the check stays as it was.
  if (fqn == "\\") return outcome;
  if (user.empty()) {
    TLogger::Info("Can not get token The session has no user");
    return outcome;
  }
  const bool isAdmin = TWinUtils::IsAdminByToken(user);
  TLogger::Fine(fmt::format("Hostname - \"{}\"", hostname));
  // The running user check is stopped before the check is marked passed; a failure to stop it is
  // only logged.
  try {
    locker.TerminateCheckUserThread();
  } catch (const std::exception& e) {
    TLogger::Fine(std::string("Can not stop the user check - ") + e.what());
  }
  if (FContext.SLUserChecked) FContext.SLUserChecked(fqn, hostname, isAdmin);
  locker.SetSLUserChecked(true);

  TUIModuleConnector* connector = FContext.Connector;
  // hostname is captured by value, so the task does not depend on the session entry.
  FTasks.Run(FContext.ReplyDelay, [connector, hostname, ASessionId] {
    TLogger::Fine(fmt::format("CreateThread, Hostname=\"{}\"", hostname));
    connector->DoCommandSetSLUserChecked(true, hostname, static_cast<int>(ASessionId));
  });
  return outcome;
}

// Runs a login check and answers with every field of the result, whether it succeeded or not.
void TUIRequestHandler::CheckLogin(std::uint32_t ASessionId, const pugi::xml_node& ARequest, pugi::xml_node AAnswer) {
  TLogger::Finest("Process UI Request: check login");
  TLoginCheck check;
  check.SessionId = ASessionId;
  check.UserName = RequiredText(ARequest, "username");
  check.IsMACorrect = locallink::ReadLinkBool(Trim(RequiredText(ARequest, "ma")));
  check.Password = ChildText(ARequest, "password");
  check.Params = ReadParams(ARequest);
  {
    // A new check replaces whatever an earlier one of the session allowed.
    std::lock_guard lock(FChecksLock);
    FPassedChecks.erase(ASessionId);
  }

  TAuthResult result;
  const TPasswordAttempts::TDecision attempt = FLoginAttempts.Begin(ASessionId);
  // Attempts are throttled per session, and only a successful check resets them through Succeeded.
  if (attempt.Allowed) {
    std::optional<TAuthResult> checked;
    if (FContext.CheckLogin) checked = FContext.CheckLogin(check);
    result = checked ? *checked : LoginNotAvailable();
    if (result.Succeeded()) FLoginAttempts.Succeeded(ASessionId);
  } else {
    TLogger::Info(fmt::format("Login check refused in session {}: too many failed logins, the next attempt in {} s",
                              ASessionId, SecondsUp(attempt.Wait)));
    result = TooManyLogins(attempt.Wait);
  }
  if (result.Succeeded()) {
    TLoginCompletion login;
    login.SessionId = ASessionId;
    login.UserId = result.UserID;
    login.UserName = check.UserName;
    login.SessionLimit = result.SessionLimit;
    login.AlertInterval = result.AlertInterval;
    login.HideTimer = result.HideTimer;
    // Completion is deferred when a license agreement must be shown first or NoImmediateLogin says
    // so; the deferred login waits in FPassedChecks for process_login.
    bool deferred = result.ShowLicenseAgreement;
    if (!deferred) {
      deferred = FContext.NoImmediateLogin && FContext.NoImmediateLogin();
      TLogger::Fine(std::string("NoImmediateLoginForVista - ") + (deferred ? "True" : "False"));
    }
    if (deferred) {
      std::lock_guard lock(FChecksLock);
      FPassedChecks[ASessionId] = std::move(login);
    } else {
      CompleteLogin(login);
    }
  }

  AppendText(AAnswer, "user_id", result.UserID);
  AppendText(AAnswer, "error_message", result.ErrorMessage);
  AppendBoolean(AAnswer, "succ_auth", result.SuccessServerAuth);
  AppendInteger(AAnswer, "result_code", result.ResultCode);
  AppendBoolean(AAnswer, "show_la", result.ShowLicenseAgreement);
  AppendText(AAnswer, "la", result.LicenseAgreement);
  AppendInteger(AAnswer, "session_limit", result.SessionLimit);
  AppendInteger(AAnswer, "alert_interval", result.AlertInterval);
  AppendBoolean(AAnswer, "hide_timer", result.HideTimer);
}

void TUIRequestHandler::ProcessLogin(std::uint32_t ASessionId, const pugi::xml_node& ARequest) {
  TLogger::Finest("Process UI Request: process login");
  const std::string userName = RequiredText(ARequest, "username");
  // These fields are read only so that a malformed request is rejected; their values are
  // discarded.
  RequiredInteger(ARequest, "session_limit", -1);
  RequiredInteger(ARequest, "alert_interval", -1);
  const std::string hideTimer = Trim(RequiredText(ARequest, "hide_timer"));
  if (!hideTimer.empty()) locallink::ReadLinkBool(hideTimer);

  TLoginCompletion login;
  {
    std::lock_guard lock(FChecksLock);
    // The UI module names the user by the id the server gave in the check.
    const auto passed = FPassedChecks.find(ASessionId);
    // Completion needs a kept check whose UserId equals the username sent, and it is used once and
    // erased. Example: a check that gave user id 42 accepts only the username 42.
    if (passed == FPassedChecks.end() || passed->second.UserId != userName) {
      TLogger::Info(
          fmt::format("Login completion refused in session {}: no successful login check of that user", ASessionId));
      return;
    }
    login = std::move(passed->second);
    FPassedChecks.erase(passed);
  }
  // The limits are those the check gave, not what the UI module sends back.
  login.Params = ReadParams(ARequest);
  // Marks the login as completed through process_login rather than at check time.
  login.Deferred = true;
  CompleteLogin(login);
}

// Sets the custom-user flag of the console locker whatever the session is, then hands the login to
// the CompleteLogin callback if one is set.
void TUIRequestHandler::CompleteLogin(const TLoginCompletion& ALogin) {
  FContext.ConsoleLocker->SetCustomUserLogginned(true);
  if (ALogin.SessionLimit > 0) {
    TLogger::Fine(fmt::format("Session limit - {}, alert interval - {}", ALogin.SessionLimit, ALogin.AlertInterval));
  }
  if (FContext.CompleteLogin) FContext.CompleteLogin(ALogin);
}

// The message is the callback's refusal; it is empty when nothing refused and the session limit is
// off, and otherwise says the user check is not available. Example: with no ProcessDomainLogin
// callback and the session limit on, it is "User check is not available".
void TUIRequestHandler::ProcessDomainLogin(std::uint32_t ASessionId, const pugi::xml_node& ARequest,
                                           pugi::xml_node AAnswer) {
  TLogger::Finest("Process UI Request: process domain login");
  const auto params = ReadParams(ARequest);
  std::optional<std::string> refusal;
  if (FContext.ProcessDomainLogin) refusal = FContext.ProcessDomainLogin(ASessionId, params);
  std::string message;
  if (refusal) {
    message = *refusal;
  } else if (!(FContext.EnableSessionLimit && FContext.EnableSessionLimit())) {
    TLogger::Fine("All right, check user disabled");
  } else {
    message = kUserCheckNotAvailable;
  }
  AppendText(AAnswer, "message", message);
}

}  // namespace kestrum
