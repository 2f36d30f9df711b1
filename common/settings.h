#pragma once
// The station's configuration, shared by all programs: the encrypted file
// "guard.ini" in the program data folder, the settings elements that the lab
// server sends, and the mirror of the server address and password hash in the
// product key, from which a lost file is rebuilt.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "common/chtl_button_settings.h"
#include "platform/types.h"

namespace kestrum {

// A settings value that cannot be converted, or a settings document that cannot
// be read.
class ESettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TSettings {
 public:
  using TNotifyEvent = std::function<void(TSettings& Sender)>;

  static constexpr std::string_view kFileName = "guard.ini";
  static constexpr std::string_view kDefaultPasswordHash = "Hv2TnKp9cYeRj7uWsAq4mD==";

  // Create: the defaults; the file is not read.
  TSettings();
  TSettings(const TSettings&) = delete;
  TSettings& operator=(const TSettings&) = delete;

  // The file, or when it cannot be loaded the defaults plus the registry mirror.
  void Init();
  // Read, decrypt, parse and apply a settings file; false (and a warning) on any error.
  bool LoadFromDisk();
  bool LoadFromFile(const std::string& AFileName);
  // The content of a settings file as read: decrypted, checked and applied.
  // Raises ECryptoError or ESettingsError as LoadFile does.
  void LoadBytes(const TBytes& ACipher);

  // Applies the document element of an XML text as main settings; raises
  // ESettingsError for a text that is not XML or a value that cannot be converted.
  void FillSettings(std::string_view AXml);
  // Applies the children of ANode in a fixed order. A value that cannot be
  // converted raises ESettingsError: the values before it stay applied.
  void FillSettings(const pugi::xml_node& ANode, bool IsAdditionalSettings);
  // Applies the element(s) and saves; a conversion error goes to the caller and
  // nothing is saved. Either node may be null.
  void FillAndSave(const pugi::xml_node& ANode);
  void FillAndSave(const pugi::xml_node& ANode1, const pugi::xml_node& ANode2);

  // The default file in the program data folder, or a given one. The file is
  // replaced whole or not at all; false (and a warning) when it was not written.
  bool SaveSettings();
  bool SaveSettings(const std::string& AFileName);
  // Appends one element per setting under rootnode, for documents that go to a
  // UI module. The station secret ("password_hash") is left out unless asked for:
  // UI modules never get it.
  void SaveSettings(pugi::xml_node rootnode, bool AWithPasswordHash = false) const;
  // The settings as a document with root "settings" (same rule for the secret).
  std::string ToXmlString(bool AWithPasswordHash = false) const;

  void RestoreFromRegistry();
  // Defaults of every value except MachineName, RoomName, IdleTimeoutAction and
  // ChtlButtonSettings; InactivityTime is cleared without a notification.
  void SetDefaults();
  // Recomputes the base address ServerURI; an address that cannot be parsed is
  // logged and the old base address stays.
  void UpdateServerUrl(std::string_view AURI);

  // The file's full path in the program data folder.
  static std::string DefaultFileName();

  std::string ServerUrl() const;
  void SetServerUrl(std::string_view Value);
  std::string ServerURI() const;
  int ListenerPort() const { return FListenerPort.load(); }
  void SetListenerPort(int Value) { FListenerPort.store(Value); }
  int IMAlivePeriod() const { return FIMAlivePeriod.load(); }
  void SetIMAlivePeriod(int Value) { FIMAlivePeriod.store(Value); }
  int BannerTimeout() const { return FBannerTimeout.load(); }
  void SetBannerTimeout(int Value) { FBannerTimeout.store(Value); }
  int NetworkOutageTimeout() const { return FNetworkOutageTimeout.load(); }
  void SetNetworkOutageTimeout(int Value) { FNetworkOutageTimeout.store(Value); }
  bool LockOnNetworkFailure() const { return FLockOnNetworkFailure.load(); }
  void SetLockOnNetworkFailure(bool Value) { FLockOnNetworkFailure.store(Value); }
  bool PermitLaunchMeteredSoftOnNetworkOutage() const { return FPermitLaunchMeteredSoftOnNetworkOutage.load(); }
  void SetPermitLaunchMeteredSoftOnNetworkOutage(bool Value) { FPermitLaunchMeteredSoftOnNetworkOutage.store(Value); }
  std::string PasswordHash() const;
  void SetPasswordHash(std::string_view Value);
  std::string MachineName() const;
  void SetMachineName(std::string_view Value);
  std::string RoomName() const;
  void SetRoomName(std::string_view Value);
  bool UseWebsockets() const { return FUseWebsockets.load(); }
  void SetUseWebsockets(bool Value) { FUseWebsockets.store(Value); }
  int IdleTimeoutAction() const { return FIdleTimeoutAction.load(); }
  void SetIdleTimeoutAction(int Value) { FIdleTimeoutAction.store(Value); }
  int WebsocketTimeout() const { return FWebsocketTimeout.load(); }
  void SetWebsocketTimeout(int Value) { FWebsocketTimeout.store(Value); }
  std::string InactivityTime() const;
  // Fires OnInactivityTimeChanged when the text changes.
  void SetInactivityTime(std::string_view Value);
  std::string InactivityFormShowTime() const;
  void SetInactivityFormShowTime(std::string_view Value);
  std::string LoginScreenMessage() const;
  void SetLoginScreenMessage(std::string_view Value);
  bool EnableSessionLimit() const { return FEnableSessionLimit.load(); }
  void SetEnableSessionLimit(bool Value) { FEnableSessionLimit.store(Value); }
  bool SessionLimitOnly4Nonadmins() const { return FSessionLimitOnly4Nonadmins.load(); }
  void SetSessionLimitOnly4Nonadmins(bool Value) { FSessionLimitOnly4Nonadmins.store(Value); }
  std::string BypassAccounts() const;
  void SetBypassAccounts(std::string_view Value);
  // A snapshot; null when there are no button settings. Changes replace it whole.
  std::shared_ptr<const TChtlButtonSettings> ChtlButtonSettings() const;
  void SetChtlButtonSettings(std::shared_ptr<const TChtlButtonSettings> Value);

  TNotifyEvent OnInactivityTimeChanged() const;
  void SetOnInactivityTimeChanged(TNotifyEvent Value);

  std::string GuardServerURL() const;
  std::string UpdateURL() const;
  std::string BannerServletURL() const;
  std::string AutoLogonInfoURL() const;
  std::string CheckUserURL() const;

 private:
  void ApplyNode(const pugi::xml_node& ANode, bool IsAdditionalSettings);
  // Raises on any error; LoadFromDisk and LoadFromFile log it.
  void LoadFile(const std::string& AFileName);
  void BackupToRegistry();
  std::string GetText(const std::string& AField) const;
  void SetText(std::string& AField, std::string_view Value);

  // Serialises Init, loads, fills and saves. Recursive: a fill that triggers a
  // save, or a notification handler that fills again, runs on the same thread.
  mutable std::recursive_mutex _cs;
  // Guards the text fields, the button settings and the handler, which other
  // threads read without taking _cs.
  mutable std::shared_mutex _fieldsLock;

  std::string FServerUrl;
  std::string _serverUri;
  std::atomic<int> FListenerPort{8087};
  std::atomic<int> FIMAlivePeriod{30000};
  std::atomic<int> FBannerTimeout{15000};
  std::atomic<int> FNetworkOutageTimeout{180000};
  std::atomic<bool> FLockOnNetworkFailure{false};
  std::atomic<bool> FPermitLaunchMeteredSoftOnNetworkOutage{true};
  std::string FPasswordHash;
  std::string FMachineName;
  std::string FRoomName;
  std::atomic<bool> FUseWebsockets{false};
  std::atomic<int> FIdleTimeoutAction{0};
  std::atomic<int> FWebsocketTimeout{20000};
  std::string FInactivityTime;
  std::string FInactivityFormShowTime;
  std::string FLoginScreenMessage;
  std::atomic<bool> FEnableSessionLimit{false};
  std::atomic<bool> FSessionLimitOnly4Nonadmins{false};
  std::string FBypassAccounts;
  std::shared_ptr<const TChtlButtonSettings> FChtlButtonSettings;
  TNotifyEvent FOnInactivityTimeChanged;
};

}  // namespace kestrum
