#pragma once
// The station service's process-wide object: creates every worker, starts them
// in order, turns session and power notifications into logon and logoff
// handling, and stops everything when the service stops.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/authorize_plugin.h"
#include "common/settings.h"
#include "common/ts_utils.h"
#include "service/host/sync_event.h"
#include "service/sessions/user_session.h"

namespace kestrum {

class TFileLogControllerThread;

// The workers of later subsystems reach the logon and logoff handling through
// these; each is optional until the worker that provides it exists.
struct TMainServiceSeams {
  // The login handler.
  std::function<void(const std::string& FQN, bool IsAdmin, const std::string& Hostname)> LoginUser;
  std::function<void(const std::string& User, std::uint32_t SessionId)> LogoutUser;
  // The UI-module connector.
  std::function<void(std::uint32_t SessionId)> StartApplication;
  std::function<void(std::uint32_t SessionId, bool Present)> UserLogin;
  std::function<void(std::uint32_t SessionId)> StopUIModule;
  std::function<void(bool Present)> UserLogoff;
  // The event journal's current user.
  std::function<std::string()> CurrentUserName;
  // Sends "i_am_turning_off" to the lab server; answers the result's name and the answer text.
  std::function<std::pair<std::string, std::string>(const std::string& Request)> SendToServer;
  // Ends the processes this product started in the sessions (UI modules, messenger).
  std::function<void()> StopUserApplications;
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
  // The authorization plug-in, looked up once when the service is created.
  const TAuthorizePlugin& Authorize() const { return *FAuthorize; }

  // Wakes the ping loop for an immediate exchange; answer-arrived of the websocket.
  TSyncEvent* hEvent() { return FEvent.get(); }
  TSyncEvent* hResponseReceivedEvent() { return FResponseReceivedEvent.get(); }
  // Signalled at the end of every Start.
  TSyncEvent& hStartedEvent() { return FStartedEvent; }

  // The product key path of the system policy that the service sets at creation.
  static constexpr std::string_view kPolicyKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";

 private:
  TMainService();
  void WriteArsoSetting();
  void LogonExistingSessions();
  void HandleSessionLogon(std::uint32_t SessionId);
  bool SessionHasUser(std::uint32_t SessionId);
  void LogoutUser(const std::string& User, std::uint32_t SessionId);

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
  std::unique_ptr<TSyncEvent> FEvent;
  std::unique_ptr<TSyncEvent> FResponseReceivedEvent;
  TSyncEvent FStartedEvent;
};

}  // namespace kestrum
