/*
 * Holds the single application object that links the session UI to the station service. Start
 * configures the link and starts the desktop locker, and can lock the screen before the service is
 * asked. It then starts the command server and requests the initial state, retrying without end
 * only when started for a locked screen. Each Do request builds a message with a fresh message
 * key, sends it through DoServiceRequest and parses the XML answer. Parse errors turn into false
 * or nullopt. The setters run on the GUI thread and pass changes to the desktop locker, which
 * reads the session flags back through the constructor's callback.
 */
#include "uimodule/main_application.h"

#include <atomic>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "common/banner_id.h"
#include "common/desk_requests.h"
#include "common/logger.h"
#include "common/utils.h"
#include "uimodule/gui_thread.h"
#include "uimodule/web_server.h"

namespace kestrum {

namespace {

// gInstance owns the object. gExisting is the lock-free copy that Instance and Existing read
// first; it is set only after construction finishes.
std::mutex gInstanceLock;
std::unique_ptr<TMainApplication> gInstance;
std::atomic<TMainApplication*> gExisting{nullptr};

const char* TrueFalse(bool AValue) { return AValue ? "True" : "False"; }

// Callers run inside RequestInitialState's try block, so any exception raised here ends as a
// failed state request.
bool ChildBool(const pugi::xml_node& ARoot, const char* AName) {
  return locallink::ReadLinkBool(locallink::RequiredChild(ARoot, AName).text().get());
}

}  // namespace

void TStartedEvent::Set() {
  std::lock_guard lock(FLock);
  // The flag is set under the lock before waking waiters, so a waiter cannot check the flag and
  // miss the wake-up. Nothing shown here ever clears it.
  FSet = true;
  FChanged.notify_all();
}

bool TStartedEvent::Wait(std::chrono::milliseconds ATimeout) {
  std::unique_lock lock(FLock);
  // The predicate returns true at once when the event is already set, guards against spurious
  // wake-ups, and gives false on timeout.
  return FChanged.wait_for(lock, ATimeout, [this] { return FSet; });
}

bool TStartedEvent::IsSet() {
  std::lock_guard lock(FLock);
  return FSet;
}

TMainApplication& TMainApplication::Instance() {
  // Fast path: once the object is published, no lock is taken. The check is repeated under the
  // lock, so two first callers still create only one object.
  if (auto* existing = gExisting.load()) return *existing;
  std::lock_guard lock(gInstanceLock);
  if (!gInstance) {
    gInstance.reset(new TMainApplication());
    gExisting = gInstance.get();
  }
  return *gInstance;
}

void TMainApplication::ReleaseInstance() {
  std::unique_ptr<TMainApplication> instance;
  {
    std::lock_guard lock(gInstanceLock);
    // gExisting is cleared first so the fast paths stop handing out the object. The object is
    // destroyed when the local pointer leaves scope, after the lock is released. A later Instance
    // call creates a fresh object.
    gExisting = nullptr;
    instance = std::move(gInstance);
  }
}

// Never creates the object; returns nullptr before the first Instance call or after
// ReleaseInstance.
TMainApplication* TMainApplication::Existing() { return gExisting.load(); }

TMainApplication::TMainApplication()
    : FSettings(std::make_unique<TSettings>()), FDesktopLocker(std::make_unique<TDesktopLocker>([this] {
        return TSessionFlags{FLocked, FCustomAuthentificationEnabled, FCustomUserLogginned, FEnableSessionLimit,
                             FSLUserChecked};
      })) {}

// Removes the settings callback that captured this before the members are destroyed.
TMainApplication::~TMainApplication() { FSettings->SetOnInactivityTimeChanged(nullptr); }

void TMainApplication::Configure(const TStartParameters& AParameters) {
  FServicePort = AParameters.ServicePort;
  FSessionId = AParameters.SessionId;
  FLockHoldsInput = AParameters.LockHoldsInput;
  // The key arrives as it is used: 16 random bytes, never derived from a text.
  FCipherKey = AParameters.LinkKey;
  // The service link is rebuilt from the address, session id and key just stored, so it must come
  // after them.
  FServiceLink = TServiceLink(TLinkAddress{AParameters.ServiceSocket, FServicePort}, FSessionId, FCipherKey);
}

TMainApplication::TStartResult TMainApplication::Start(const TStartParameters& AParameters, TWebServer& AServer) {
  // The settings callback is attached before any settings arrive, so the first state already
  // reaches the inactivity handler.
  FSettings->SetOnInactivityTimeChanged([this](TSettings& ASender) { InactivityTimeChanged(ASender); });
  Configure(AParameters);
  FDesktopLocker->Start();
  TLogger::Fine("Application started");
  TLogger::Fine(fmt::format("Service - {}, session - {}", FServiceLink.Service().Text(), FSessionId));
  if (!FLockHoldsInput) {
    TLogger::Warning(
        "Wayland session: the lock screen shows its cover but cannot hold keyboard and mouse; the inactivity "
        "watch stays off");
  }

  // Covered and held first: the screen of a locked session is never open while
  // the service is asked, however long it takes to answer.
  if (AParameters.StartLock) {
    // SetLocked requires the GUI thread; here the screen is covered before the command server or
    // the service is touched.
    TLogger::Info("Started for a locked screen: " + LockedStatusName(*AParameters.StartLock) +
                  " is taken before the service is asked");
    SetLocked(*AParameters.StartLock);
  }

  FWebServer = &AServer;
  // When the command server cannot listen, the service is never asked.
  if (!AServer.Start(AParameters.HandedSocket)) return TStartResult::NoListener;

  TServiceLink::TFailure failure = TServiceLink::TFailure::None;
  // Without a start lock, the first failure ends Start. NoAnswer gives NoService and Foreign gives
  // ForeignAnswer. None, meaning an answer arrived but could not be applied, gives NoStatus. With
  // a start lock the loop only ends on success.
  for (int attempt = 1; !RequestInitialState(failure); ++attempt) {
    if (!AParameters.StartLock) {
      switch (failure) {
        case TServiceLink::TFailure::NoAnswer:
          return TStartResult::NoService;
        case TServiceLink::TFailure::Foreign:
          return TStartResult::ForeignAnswer;
        case TServiceLink::TFailure::None:
          break;
      }
      return TStartResult::NoStatus;
    }
    // Ending would free the screen: the cover stays and the service is asked again.
    if (attempt == 1) {
      // The warning is logged on the first failed attempt only, so a long outage writes one line.
      TLogger::Warning(fmt::format("The service did not give the session's state; the screen stays covered and it "
                                   "is asked again every {} ms",
                                   AParameters.StatusRetryPause.count()));
    }
    const auto pause = AParameters.StatusRetryPause;
    // The pause is passed to TGuiThread::RunOffGui in the same way as the service requests.
    TGuiThread::RunOffGui([pause] { std::this_thread::sleep_for(pause); });
  }

  // Startup completes only after a state has been applied successfully.
  StartupComplete();
  TLogger::Finest(fmt::format("Station - {}, Room - {}", FSettings->MachineName(), FSettings->RoomName()));
  return TStartResult::Started;
}

bool TMainApplication::DoServiceRequest(const std::string& AText, std::string& AAnswer,
                                        TServiceLink::TFailure* AFailure) {
  std::optional<std::string> answer;
  // AFailure may be null, as in every request except the state request. AAnswer is left untouched
  // when no answer comes.
  TGuiThread::RunOffGui([&] { answer = FServiceLink.Request(AText, AFailure); });
  if (!answer) return false;
  AAnswer = std::move(*answer);
  return true;
}

bool TMainApplication::DoRequestInitialState() {
  TServiceLink::TFailure failure = TServiceLink::TFailure::None;
  // The reason for a failure is dropped; callers only learn success or failure.
  return RequestInitialState(failure);
}

bool TMainApplication::RequestInitialState(TServiceLink::TFailure& AFailure) {
  TLogger::Fine("Do reguest to service: request initial state");
  // Port 0 is sent when no command server is set yet.
  const int port = FWebServer != nullptr ? FWebServer->GetWebServerPort() : 0;
  std::string answer;
  const bool sent = DoServiceRequest(
      locallink::GetStatusRequest(port, FSessionId, locallink::NewMessageKey(), FLockHoldsInput), answer, &AFailure);
  // Logged before the check, so a failed request logs an empty answer.
  TLogger::Info("Init result " + answer);
  if (!sent) return false;
  try {
    pugi::xml_document document;
    // A throw partway through ApplyInitialState leaves the parts already applied, such as the
    // settings and banners, in place.
    ApplyInitialState(locallink::ParseLinkXml(answer, document));
  } catch (const std::exception& e) {
    TLogger::Info(std::string("Request Initial State failed - ") + e.what());
    return false;
  }
  return true;
}

void TMainApplication::ApplyInitialState(const pugi::xml_node& ARoot) {
  // Order matters here. custom_auth is read before login_status because SetCustomUserLogginned
  // ignores its value while custom logon is off. enable_sl is stored before sl_user_checked
  // because SetSLUserChecked checks it.
  FSettings->FillSettings(locallink::RequiredChild(ARoot, "settings"), false);
  LoadBanners(locallink::RequiredChild(ARoot, "banners"));
  if (const pugi::xml_node customAuth = ARoot.child("custom_auth")) {
    // An absent or unreadable custom_auth keeps the previous value.
    if (const auto value = locallink::ParseLinkBool(customAuth.text().get())) FCustomAuthentificationEnabled = *value;
  }
  const int ordinal = locallink::ReadLinkInt(locallink::RequiredChild(ARoot, "lock_status").text().get());
  const auto status = LockedStatusFromOrdinal(ordinal);
  // An ordinal with no known status throws, and RequestInitialState reports that as a failed
  // request.
  if (!status) throw locallink::ELinkError(fmt::format("Unknown lock status {}", ordinal));
  SetLocked(*status);
  SetCustomUserLogginned(ChildBool(ARoot, "login_status"));
  FEnableSessionLimit = ChildBool(ARoot, "enable_sl");
  SetSLUserChecked(ChildBool(ARoot, "sl_user_checked"));
  FLogonTime = locallink::ReadLogonTime(ARoot);
  if (const auto multi = locallink::ParseLinkBool(ARoot.child("multi_session").text().get())) FMultiSession = *multi;
  const std::string hostname = ARoot.child("hostname").text().get();
  // An empty or absent hostname falls back to the machine name from the settings.
  FHostname = hostname.empty() ? FSettings->MachineName() : hostname;
  // The switches go to the handler set with SetSwitchesHandler, or nowhere when none is set.
  ApplySwitches(locallink::ReadUISwitches(ARoot));
  // Commands the service sent before this StationDesk started are not its own.
  if (FWebServer != nullptr) FWebServer->AcceptCommandsAbove(locallink::ReadCommandCounter(ARoot));
}

bool TMainApplication::DoCheckLogin(const std::string& AUserName, const std::string& APassword,
                                    TAuthResult& AAuthResult, const std::vector<locallink::TLinkParam>& AParams,
                                    bool AIsMACorrect) {
  TLogger::Fine("Do reguest to service: check login");
  std::string answer;
  if (!DoServiceRequest(
          locallink::CheckLoginRequest(AUserName, APassword, AIsMACorrect, AParams, locallink::NewMessageKey()),
          answer)) {
    return false;
  }
  // The licence fields are reset once the service has answered, so a parse failure leaves them
  // cleared rather than stale.
  AAuthResult.ShowLicenseAgreement = false;
  AAuthResult.LicenseAgreement.clear();
  try {
    pugi::xml_document document;
    const pugi::xml_node root = locallink::ParseLinkXml(answer, document);
    // Absent children keep the caller's values, or read as empty where the
    // result has no value of its own.
    if (const auto node = root.child("error_message")) AAuthResult.ErrorMessage = node.text().get();
    if (const auto node = root.child("result_code")) AAuthResult.ResultCode = locallink::ReadLinkInt(node.text().get());
    if (const auto node = root.child("user_id")) AAuthResult.UserID = node.text().get();
    if (const auto node = root.child("succ_auth"))
      AAuthResult.SuccessServerAuth = locallink::ReadLinkBool(node.text().get());
    const auto limit = root.child("session_limit");
    // An absent session_limit reads as -1, and alert_interval below does the same.
    AAuthResult.SessionLimit = limit ? locallink::ReadLinkInt(limit.text().get()) : -1;
    const auto alert = root.child("alert_interval");
    AAuthResult.AlertInterval = alert ? locallink::ReadLinkInt(alert.text().get()) : -1;
    const auto showLa = root.child("show_la");
    // An absent show_la means no licence agreement is shown.
    AAuthResult.ShowLicenseAgreement = showLa && locallink::ReadLinkBool(showLa.text().get());
    // An absent la child reads as an empty text, as pugixml gives for a null node.
    AAuthResult.LicenseAgreement = root.child("la").text().get();
    const auto hideTimer = root.child("hide_timer");
    AAuthResult.HideTimer = hideTimer && locallink::ReadLinkBool(hideTimer.text().get());
  } catch (const std::exception& e) {
    TLogger::Warning(std::string("DoCheckLogin: error pasing response ") + e.what());
    return false;
  }
  return true;
}

bool TMainApplication::DoProcessLogin(const std::string& AUserName, const std::vector<locallink::TLinkParam>& AParams,
                                      int ASessionLimit, int AAlertInterval, bool AHideTimer) {
  TLogger::Fine("Do reguest to service: process login");
  std::string answer;
  // The answer's content is ignored; true only means the service answered.
  return DoServiceRequest(locallink::ProcessLoginRequest(AUserName, ASessionLimit, AAlertInterval, AHideTimer, AParams,
                                                         locallink::NewMessageKey()),
                          answer);
}

bool TMainApplication::DoLogoffSession() {
  TLogger::Fine("Try to logoff");
  // The session id is logged as eight hexadecimal digits, so 42 appears as 0000002A.
  TLogger::Fine(fmt::format("SessionId {:08X}", FSessionId));
  std::string answer;
  if (DoServiceRequest(locallink::LogoffSessionRequest(FSessionId, locallink::NewMessageKey()), answer)) return true;
  TLogger::Info("Logoff failed: the service did not answer");
  return false;
}

std::optional<TStationAction> TMainApplication::DoStationAction(TActionReason AReason,
                                                               std::optional<TStationAction> AAction) {
  // A nullopt action lets the service choose from its settings.
  TLogger::Fine(fmt::format("Do request to service: station action {} for {}",
                            AAction ? StationActionName(*AAction) : std::string("of the settings"),
                            ActionReasonName(AReason)));
  std::string answer;
  if (!DoServiceRequest(locallink::StationActionRequest(FSessionId, AReason, AAction, locallink::NewMessageKey()),
                        answer)) {
    TLogger::Info("Station action failed: the service did not answer");
    return std::nullopt;
  }
  try {
    pugi::xml_document document;
    // A nullopt result here means the service answered but refused.
    const auto done = locallink::ReadStationActionAnswer(locallink::ParseLinkXml(answer, document));
    if (!done) TLogger::Info("Station action refused by the service");
    return done;
  } catch (const std::exception& e) {
    TLogger::Info(std::string("Station action failed: ") + e.what());
    return std::nullopt;
  }
}

bool TMainApplication::DoShutdownStation(bool ARestart) {
  // Returns true only when the service answered with an action it will take.
  return DoStationAction(TActionReason::LoginForm, ARestart ? TStationAction::Restart : TStationAction::Shutdown)
      .has_value();
}

namespace {

// An answer that cannot be parsed gives nullopt, the same result callers get when the service does
// not answer.
std::optional<locallink::TUnlockOutcome> ReadOutcome(const std::string& AAnswer) {
  try {
    pugi::xml_document document;
    return locallink::ReadUnlockOutcome(locallink::ParseLinkXml(AAnswer, document));
  } catch (const std::exception& e) {
    TLogger::Info(std::string("Unlock answer not understood: ") + e.what());
    return std::nullopt;
  }
}

}  // namespace

std::optional<locallink::TUnlockOutcome> TMainApplication::DoAdminUnlock(const std::string& APassword) {
  TLogger::Fine("Do reguest to service: admin unlock");
  std::string answer;
  if (!DoServiceRequest(locallink::AdminUnlockRequest(FSessionId, APassword, locallink::NewMessageKey()), answer)) {
    return std::nullopt;
  }
  return ReadOutcome(answer);
}

std::optional<locallink::TUnlockOutcome> TMainApplication::DoUnlockSL(const std::string& APassword) {
  TLogger::Fine("Do reguest to service: unlock session limit block form");
  std::string answer;
  if (!DoServiceRequest(locallink::UnlockSLRequest(FSessionId, APassword, locallink::NewMessageKey()), answer)) {
    return std::nullopt;
  }
  return ReadOutcome(answer);
}

std::optional<locallink::TClassAnswer> TMainApplication::DoClassExchange(const locallink::TClassRequest& ARequest) {
  TLogger::Fine("Do request to service: class exchange " + ARequest.Command);
  std::string answer;
  if (!DoServiceRequest(locallink::ClassExchangeRequest(FSessionId, ARequest, locallink::NewMessageKey()), answer)) {
    return std::nullopt;
  }
  try {
    pugi::xml_document document;
    return locallink::ReadClassAnswer(locallink::ParseLinkXml(answer, document));
  } catch (const std::exception& e) {
    TLogger::Info(std::string("Class exchange answer not understood: ") + e.what());
    return std::nullopt;
  }
}

std::string TMainApplication::GetNextBanner() {
  // The lock is shared with LoadBanners. With three banners, successive calls return 0, 1, 2, 0
  // and so on. With no banners the result is an empty string.
  std::lock_guard lock(FBannerLock);
  if (FBanners.empty()) return {};
  const std::string banner = FBanners[FBannerIndex % FBanners.size()];
  FBannerIndex = (FBannerIndex + 1) % FBanners.size();
  return banner;
}

void TMainApplication::LoadBanners(const pugi::xml_node& ANode) {
  // Each load replaces the list and restarts the rotation at the first banner.
  std::lock_guard lock(FBannerLock);
  FBannerIndex = 0;
  FBanners.clear();
  for (const pugi::xml_node& banner : ANode.children("banner")) {
    // Ids are lowercased before the check, so "AD.PNG" is stored as "ad.png".
    std::string id = LowerCase(banner.attribute("id").value());
    // Only a plain file name is opened in the banner folder.
    if (IsBannerId(id)) {
      FBanners.push_back(std::move(id));
    } else {
      TLogger::Info("Banner id refused: it is not a plain file name");
    }
  }
}

void TMainApplication::SetLocked(TLockedStatus Value) {
  TGuiThread::RequireGuiThread("TMainApplication::SetLocked");
  // An unchanged status is not passed on to the locker; SetLockedAnyway forces it.
  if (Value == FLocked) return;
  FLocked = Value;
  TLogger::Finest("Lock status changed. New value - " + LockedStatusName(Value));
  FDesktopLocker->setLockStatus(Value, false);
}

// Passes the status on even when unchanged, with the force flag set. FLocked itself is not updated
// here.
void TMainApplication::SetLockedAnyway(TLockedStatus Value) { FDesktopLocker->setLockStatus(Value, true); }

void TMainApplication::SetCustomUserLogginned(bool Value) {
  TGuiThread::RequireGuiThread("TMainApplication::SetCustomUserLogginned");
  // Ignored while custom logon is off, so the value is only taken once custom_auth has enabled it.
  if (!FCustomAuthentificationEnabled) return;
  FCustomUserLogginned = Value;
  FDesktopLocker->SetCustomUserLogginned(Value);
}

void TMainApplication::SetSLUserChecked(bool Value) {
  TGuiThread::RequireGuiThread("TMainApplication::SetSLUserChecked");
  // Taken only while the session limit is on and custom logon is off.
  if (FCustomAuthentificationEnabled || !FEnableSessionLimit) return;
  TLogger::Fine(std::string("New SLUserChecked Value ") + TrueFalse(Value));
  FSLUserChecked = Value;
  FDesktopLocker->SetSLUserChecked(Value);
}

void TMainApplication::SetSwitchesHandler(std::function<void(const std::vector<locallink::TUISwitch>&)> AHandler) {
  FSwitchesHandler = std::move(AHandler);
}

void TMainApplication::ApplySwitches(const std::vector<locallink::TUISwitch>& ASwitches) {
  if (FSwitchesHandler) FSwitchesHandler(ASwitches);
}

void TMainApplication::AddEmergencyMessage(std::string ATitle, std::string AMessage, std::string AMessageId,
                                           TDateTime AExpires) {
  FDesktopLocker->AddEmergencyMessage(std::move(ATitle), std::move(AMessage), std::move(AMessageId), AExpires);
}

bool TMainApplication::RemoveEmergencyMessage(std::string_view AMessageId) {
  return FDesktopLocker->RemoveMessageWithId(AMessageId);
}

void TMainApplication::RemoveLastEmergencyMessage() { FDesktopLocker->RemoveLastEmergencyMessage(); }

std::optional<TMessageInfo> TMainApplication::GetLastEmergencyMessage() const {
  return FDesktopLocker->GetLastEmergencyMessage();
}

void TMainApplication::CleanupExpiredMessages() { FDesktopLocker->CleanupExpiredMessages(); }

void TMainApplication::InactivityTimeChanged(TSettings& ASender) {
  TLogger::Fine("Inactivity time changed");
  TLogger::Finest("New value - " + ASender.InactivityTime());
  // main wires this handler to re-check whether the inactivity watch should run.
  if (FInactivityHandler) FInactivityHandler();
}

}  // namespace kestrum
