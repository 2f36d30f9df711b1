#pragma once
// The core of StationDesk: the session's state that all forms share, the requests
// to the service, the banner list, and the start-up. One object per process,
// reached through Instance.
//
// Threads: the fields that commands change belong to the GUI thread (commands
// are carried over to it); the banner list has its own lock; the start-up event
// is waited for by the command server's threads.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "common/desk_requests.h"
#include "common/local_link.h"
#include "common/locked_status.h"
#include "common/settings.h"
#include "uimodule/desktop_locker.h"
#include "uimodule/service_link.h"

namespace kestrum {

class TWebServer;

// What the lock screen holds now: its cover shown, and where the display has
// grabs (X11) whether keyboard and pointer are grabbed.
struct TLockHold {
  bool CoverShown = true;
  std::optional<bool> InputGrabbed;
};

// The result of a login check as the service reports it.
struct TAuthResult {
  std::string ErrorMessage;
  int ResultCode = 0;
  std::string UserID;
  bool SuccessServerAuth = false;
  int SessionLimit = -1;
  int AlertInterval = -1;
  bool ShowLicenseAgreement = false;
  std::string LicenseAgreement;
  bool HideTimer = false;
};

// A set-once flag that others wait for with a bound.
class TStartedEvent {
 public:
  void Set();
  bool Wait(std::chrono::milliseconds ATimeout);
  bool IsSet();

 private:
  std::mutex FLock;
  std::condition_variable FChanged;
  bool FSet = false;
};

class TMainApplication {
 public:
  static constexpr int kDefaultServicePort = 8087;

  struct TStartParameters {
    int ServicePort = kDefaultServicePort;
    // Set: the service's socket for StationDesk's account, taken instead of the port.
    std::string ServiceSocket;
    std::uint32_t SessionId = 0;
    TBytes LinkKey;
    // False in a session where the lock screen cannot hold keyboard and mouse
    // (Wayland); the service is told with the status request.
    bool LockHoldsInput = true;
    // The listening socket the service handed over for the command server; -1: none.
    int HandedSocket = -1;
    // The status the service wants held from the start (a screen that should be
    // locked): taken before the service is asked anything, and the service is
    // then asked again for as long as it does not answer.
    std::optional<TLockedStatus> StartLock;
    // The pause between those status requests.
    std::chrono::milliseconds StatusRetryPause{1000};
  };
  enum class TStartResult {
    Started,
    // The command server cannot listen.
    NoListener,
    // The service answered, but not with a usable state.
    NoStatus,
    // No answer on the service's port.
    NoService,
    // An answer that is not the service's to this session (TServiceLink::TFailure::Foreign).
    ForeignAnswer,
  };

  static TMainApplication& Instance();
  static void ReleaseInstance();
  // The instance when it exists, else nullptr (for threads that may outlive it).
  static TMainApplication* Existing();
  ~TMainApplication();
  TMainApplication(const TMainApplication&) = delete;
  TMainApplication& operator=(const TMainApplication&) = delete;

  // The link to the service: port, own session, key.
  void Configure(const TStartParameters& AParameters);
  // Configures, starts the command server, asks the service for the state and
  // applies it; then lets waiting commands through. On the GUI thread.
  TStartResult Start(const TStartParameters& AParameters, TWebServer& AServer);

  // Requests to the service. Each returns once the service has answered or the
  // request has failed; on the GUI thread its event loop goes on meanwhile.
  bool DoRequestInitialState();
  bool DoCheckLogin(const std::string& AUserName, const std::string& APassword, TAuthResult& AAuthResult,
                    const std::vector<locallink::TLinkParam>& AParams, bool AIsMACorrect);
  bool DoProcessLogin(const std::string& AUserName, const std::vector<locallink::TLinkParam>& AParams,
                      int ASessionLimit, int AAlertInterval, bool AHideTimer);
  // Asks the service to log this process's own session off (StationDesk's own
  // account may not); false when the service did not answer.
  bool DoLogoffSession();
  // Asks the service to act on the station for AReason: the forms' shutdown
  // pages name AAction, the logoff button and the inactivity watch leave it to
  // the service's settings. The action the service carried out; nullopt when it
  // refused or did not answer.
  std::optional<TStationAction> DoStationAction(TActionReason AReason, std::optional<TStationAction> AAction);
  // The login form's shut down or restart (DoStationAction for the login form).
  bool DoShutdownStation(bool ARestart);
  // The typed password goes to the service, which checks it; its verdict, or
  // nullopt when it did not answer with one.
  std::optional<locallink::TUnlockOutcome> DoAdminUnlock(const std::string& APassword);
  std::optional<locallink::TUnlockOutcome> DoUnlockSL(const std::string& APassword);
  // The instructor's class exchange, relayed by the service to the lab server;
  // nullopt when the service did not answer.
  std::optional<locallink::TClassAnswer> DoClassExchange(const locallink::TClassRequest& ARequest);

  // The next banner id in turn; empty when there are none.
  std::string GetNextBanner();
  // Replaces the banners from a "banners" element.
  void LoadBanners(const pugi::xml_node& ANode);
  // Applies a lock status again even when it is the current one.
  void SetLockedAnyway(TLockedStatus Value);

  // What the lock screen holds now; without a reader (no lock form) the cover
  // counts as shown and nothing as grabbed.
  void SetLockHoldReader(std::function<TLockHold()> AReader) { FLockHoldReader = std::move(AReader); }
  TLockHold ReadLockHold() const { return FLockHoldReader ? FLockHoldReader() : TLockHold{}; }

  // Told when the settings' inactivity time changes (the inactivity watch
  // follows it); on the GUI thread.
  void SetInactivityHandler(std::function<void()> AHandler) { FInactivityHandler = std::move(AHandler); }

  // Applies the service's "ui_switches" (the log file's level and size).
  void SetSwitchesHandler(std::function<void(const std::vector<locallink::TUISwitch>&)> AHandler);
  void ApplySwitches(const std::vector<locallink::TUISwitch>& ASwitches);

  // Emergency messages (kept by the desktop locker).
  void AddEmergencyMessage(std::string ATitle, std::string AMessage, std::string AMessageId, TDateTime AExpires);
  bool RemoveEmergencyMessage(std::string_view AMessageId);
  void RemoveLastEmergencyMessage();
  std::optional<TMessageInfo> GetLastEmergencyMessage() const;
  void CleanupExpiredMessages();

  // Commands wait for the end of the start-up, at most this long.
  bool WaitStarted(std::chrono::milliseconds ATimeout) { return hEvent.Wait(ATimeout); }
  // Lets waiting commands through (the end of Start).
  void StartupComplete() { hEvent.Set(); }

  const TBytes& CipherKey() const { return FCipherKey; }
  bool CustomAuthentificationEnabled() const { return FCustomAuthentificationEnabled; }
  void SetCustomAuthentificationEnabled(bool Value) { FCustomAuthentificationEnabled = Value; }
  bool CustomUserLogginned() const { return FCustomUserLogginned; }
  void SetCustomUserLogginned(bool Value);
  bool EnableSessionLimit() const { return FEnableSessionLimit; }
  void SetEnableSessionLimit(bool Value) { FEnableSessionLimit = Value; }
  const std::string& Hostname() const { return FHostname; }
  bool SLUserChecked() const { return FSLUserChecked; }
  void SetSLUserChecked(bool Value);
  // Custom logon through the authorization plug-in is the service's to know; it
  // says so in its status answer.
  bool IsLdapClient() const { return FCustomAuthentificationEnabled; }
  TLockedStatus Locked() const { return FLocked; }
  void SetLocked(TLockedStatus Value);
  int ServicePort() const { return FServicePort; }
  std::uint32_t SessionId() const { return FSessionId; }
  bool LockHoldsInput() const { return FLockHoldsInput; }
  // When the session's user logged on (seconds since 1970, UTC); 0: unknown.
  std::int64_t LogonTime() const { return FLogonTime; }
  // The station runs several sessions at once (the idle action is then a log off).
  bool MultiSession() const { return FMultiSession; }
  TSettings& Settings() { return *FSettings; }
  TDesktopLocker& DesktopLocker() { return *FDesktopLocker; }
  // Sends the text; the answer in AAnswer, false when the request failed (and
  // why in AFailure, when given).
  bool DoServiceRequest(const std::string& AText, std::string& AAnswer, TServiceLink::TFailure* AFailure = nullptr);

 private:
  TMainApplication();
  // DoRequestInitialState, telling why no answer came.
  bool RequestInitialState(TServiceLink::TFailure& AFailure);
  void ApplyInitialState(const pugi::xml_node& ARoot);
  void InactivityTimeChanged(TSettings& ASender);

  bool FCustomAuthentificationEnabled = false;
  TLockedStatus FLocked = lsUnlocked;
  int FServicePort = kDefaultServicePort;
  std::uint32_t FSessionId = 0;
  bool FLockHoldsInput = true;
  std::int64_t FLogonTime = 0;
  bool FMultiSession = false;
  std::unique_ptr<TSettings> FSettings;
  TBytes FCipherKey;
  bool FCustomUserLogginned = false;
  bool FEnableSessionLimit = false;
  bool FSLUserChecked = false;
  std::unique_ptr<TDesktopLocker> FDesktopLocker;
  std::vector<std::string> FBanners;
  std::size_t FBannerIndex = 0;
  std::string FHostname;
  TStartedEvent hEvent;
  std::mutex FBannerLock;
  TServiceLink FServiceLink;
  TWebServer* FWebServer = nullptr;
  std::function<void(const std::vector<locallink::TUISwitch>&)> FSwitchesHandler;
  std::function<TLockHold()> FLockHoldReader;
  std::function<void()> FInactivityHandler;
};

}  // namespace kestrum
