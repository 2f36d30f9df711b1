/*
 * Holds the station settings in memory and moves them to and from XML. FillSettings parses a text
 * or takes a node and applies each known child, and SaveSettings writes every setting back as one
 * child element. Numbers and flags sit in atomics, while the text fields, the button snapshot and
 * the change handler sit behind _fieldsLock. Whole fills run under the recursive _cs. Setting the
 * server address recomputes the base address from which the servlet URLs are built, and a changed
 * inactivity time calls the registered handler.
 */
#include "common/settings.h"

#include <optional>
#include <sstream>

#include "common/logger.h"
#include "common/server_uri.h"
#include "common/utils.h"
#include "common/xml_input.h"

namespace kestrum {

namespace {

// The text of an element: all its text and CDATA descendants, empty when it has none.
std::string ElementText(const pugi::xml_node& node) {
  std::string text;
  WalkXml(node, [&](const pugi::xml_node& child, std::size_t depth) {
    // Depth 0 is the element itself, which has no text value of its own.
    if (depth == 0) return true;
    switch (child.type()) {
      case pugi::node_pcdata:
      case pugi::node_cdata:
        text += child.value();
        return false;
      // Nested elements are entered so their text is added too; comments and other node kinds add
      // nothing.
      case pugi::node_element:
        return true;
      default:
        return false;
    }
  });
  return text;
}

// Conversion errors quote the value, shortened: it comes from outside.
std::string Quoted(std::string_view value) {
  // A 100-character value shows as its first 64 characters followed by ...', while one of 64 or
  // fewer characters shows whole.
  constexpr std::size_t kMax = 64;
  return "'" + std::string(value.substr(0, kMax)) + (value.size() > kMax ? "...'" : "'");
}

int ToInteger(std::string_view text) {
  // TryStrToInt decides what counts as an integer. A value it refuses raises ESettingsError, which
  // stops ApplyNode with the earlier values already applied.
  if (const auto value = TryStrToInt(text)) return *value;
  throw ESettingsError(Quoted(text) + " is not a valid integer value");
}

bool ToBoolean(std::string_view text) {
  if (const auto value = TryStrToBool(text)) return *value;
  throw ESettingsError(Quoted(text) + " is not a valid boolean value");
}

// The trimmed text of a child that has some; nullopt keeps the current value.
std::optional<std::string> NonEmptyValue(const pugi::xml_node& parent, const char* name) {
  const pugi::xml_node child = parent.child(name);
  if (!child) return std::nullopt;
  std::string text = Trim(ElementText(child));
  // Whitespace-only text counts as missing, so <listener_port> </listener_port> leaves the port
  // unchanged.
  if (text.empty()) return std::nullopt;
  return text;
}

void ReadInteger(const pugi::xml_node& parent, const char* name, std::atomic<int>& field) {
  // The field is stored only after the conversion succeeds; a bad value throws and the field keeps
  // its old value.
  if (const auto text = NonEmptyValue(parent, name)) field.store(ToInteger(*text));
}

void ReadBoolean(const pugi::xml_node& parent, const char* name, std::atomic<bool>& field) {
  if (const auto text = NonEmptyValue(parent, name)) field.store(ToBoolean(*text));
}

void AppendText(pugi::xml_node root, const char* name, const std::string& value) {
  pugi::xml_node element = root.append_child(name);
  // An empty value gives an element with no text node, which ElementText reads back as empty.
  if (!value.empty()) element.append_child(pugi::node_pcdata).set_value(value.c_str());
}

void AppendInteger(pugi::xml_node root, const char* name, int value) {
  AppendText(root, name, std::to_string(value));
}

void AppendBoolean(pugi::xml_node root, const char* name, bool value) {
  AppendText(root, name, value ? "true" : "false");
}

}  // namespace

// The atomics already start at these values; SetDefaults also fills the text fields and derives
// the base address from an empty server URL.
TSettings::TSettings() { SetDefaults(); }

void TSettings::SetDefaults() {
  // _cs is recursive, so SetServerUrl below can take it again on this thread.
  std::lock_guard lock(_cs);
  // The empty address makes UpdateServerUrl fall back to kFallbackServerUri.
  SetServerUrl("");
  FListenerPort.store(8087);
  FIMAlivePeriod.store(30000);
  FBannerTimeout.store(15000);
  FNetworkOutageTimeout.store(180000);
  FLockOnNetworkFailure.store(false);
  FPermitLaunchMeteredSoftOnNetworkOutage.store(true);
  SetPasswordHash(kDefaultPasswordHash);
  FUseWebsockets.store(false);
  FWebsocketTimeout.store(20000);
  // Cleared directly: the defaults are no change the idle watch must hear about.
  SetText(FInactivityTime, "");
  SetInactivityFormShowTime("1");
  SetLoginScreenMessage("");
  FEnableSessionLimit.store(false);
  FSessionLimitOnly4Nonadmins.store(false);
  SetBypassAccounts("");
}

std::string TSettings::GetText(const std::string& AField) const {
  // The copy is made while the shared lock is still held, because the return value is built before
  // the lock is released.
  std::shared_lock lock(_fieldsLock);
  return AField;
}

void TSettings::SetText(std::string& AField, std::string_view Value) {
  std::unique_lock lock(_fieldsLock);
  AField.assign(Value);
}

std::string TSettings::ServerUrl() const { return GetText(FServerUrl); }

void TSettings::SetServerUrl(std::string_view Value) {
  // Under _cs so that the address and its base always belong together.
  std::lock_guard lock(_cs);
  SetText(FServerUrl, Value);
  UpdateServerUrl(Value);
}

std::string TSettings::ServerURI() const { return GetText(_serverUri); }
std::string TSettings::PasswordHash() const { return GetText(FPasswordHash); }
void TSettings::SetPasswordHash(std::string_view Value) { SetText(FPasswordHash, Value); }
std::string TSettings::MachineName() const { return GetText(FMachineName); }
void TSettings::SetMachineName(std::string_view Value) { SetText(FMachineName, Value); }
std::string TSettings::RoomName() const { return GetText(FRoomName); }
void TSettings::SetRoomName(std::string_view Value) { SetText(FRoomName, Value); }
std::string TSettings::InactivityTime() const { return GetText(FInactivityTime); }

void TSettings::SetInactivityTime(std::string_view Value) {
  TNotifyEvent handler;
  {
    std::unique_lock lock(_fieldsLock);
    // An equal text returns before the handler is read, so setting the same value twice calls the
    // handler at most once.
    if (FInactivityTime == Value) return;
    FInactivityTime.assign(Value);
    // The handler is copied under the lock, so a concurrent SetOnInactivityTimeChanged cannot swap
    // it during the call.
    handler = FOnInactivityTimeChanged;
  }
  // Called without the field lock: the handler reads the settings back.
  if (handler) handler(*this);
}

std::string TSettings::InactivityFormShowTime() const { return GetText(FInactivityFormShowTime); }
void TSettings::SetInactivityFormShowTime(std::string_view Value) { SetText(FInactivityFormShowTime, Value); }
std::string TSettings::LoginScreenMessage() const { return GetText(FLoginScreenMessage); }
void TSettings::SetLoginScreenMessage(std::string_view Value) { SetText(FLoginScreenMessage, Value); }
std::string TSettings::BypassAccounts() const { return GetText(FBypassAccounts); }
void TSettings::SetBypassAccounts(std::string_view Value) { SetText(FBypassAccounts, Value); }

// Each caller gets its own reference. A later SetChtlButtonSettings replaces the pointer and
// leaves the snapshots already handed out unchanged.
std::shared_ptr<const TChtlButtonSettings> TSettings::ChtlButtonSettings() const {
  std::shared_lock lock(_fieldsLock);
  return FChtlButtonSettings;
}

void TSettings::SetChtlButtonSettings(std::shared_ptr<const TChtlButtonSettings> Value) {
  std::unique_lock lock(_fieldsLock);
  FChtlButtonSettings = std::move(Value);
}

TSettings::TNotifyEvent TSettings::OnInactivityTimeChanged() const {
  std::shared_lock lock(_fieldsLock);
  return FOnInactivityTimeChanged;
}

void TSettings::SetOnInactivityTimeChanged(TNotifyEvent Value) {
  std::unique_lock lock(_fieldsLock);
  FOnInactivityTimeChanged = std::move(Value);
}

// Each servlet URL is built from the base address at call time, so it follows the last successful
// UpdateServerUrl.
std::string TSettings::GuardServerURL() const { return ServletUrl(ServerURI(), "guard"); }
std::string TSettings::UpdateURL() const { return ServletUrl(ServerURI(), "update"); }
std::string TSettings::BannerServletURL() const { return ServletUrl(ServerURI(), "get_banner"); }
std::string TSettings::AutoLogonInfoURL() const { return ServletUrl(ServerURI(), "autologon-info"); }
std::string TSettings::CheckUserURL() const { return ServletUrl(ServerURI(), "check-user"); }

void TSettings::UpdateServerUrl(std::string_view AURI) {
  // The address is logged with its password redacted.
  TLogger::Finer("Try to update server url: " + RedactUriPassword(AURI));
  std::string derived;
  // A blank or whitespace-only address still gets a working base, the fallback address, and is
  // logged at Info.
  if (Trim(AURI).empty()) {
    derived = kFallbackServerUri;
    TLogger::Info("Wrong settings \xE2\x80\x93 Server URL is empty");
  } else {
    try {
      derived = DeriveServerUri(AURI);
    } catch (const EUriError& e) {
      TLogger::Warning(std::string("Error getting server URI ") + e.what());
      // Returning before SetText leaves _serverUri at its previous value.
      return;
    }
  }
  SetText(_serverUri, derived);
}

void TSettings::FillSettings(std::string_view AXml) {
  pugi::xml_document doc;
  // parse_ws_pcdata_single keeps whitespace-only text when it is an element's only child, so a
  // message of a single space survives parsing.
  const TXmlLoadResult parsed = LoadOutsideXml(doc, AXml, pugi::parse_default | pugi::parse_ws_pcdata_single);
  if (!parsed) throw ESettingsError("Invalid settings document: " + parsed.Description);
  const pugi::xml_node root = doc.document_element();
  // Unlike LoadBytes, this does not check the root's name. Any document element is applied as main
  // settings, so a missing chtl child clears the button settings.
  if (!root) throw ESettingsError("Invalid settings document: no root element");
  FillSettings(root, false);
}

void TSettings::FillSettings(const pugi::xml_node& ANode, bool IsAdditionalSettings) {
  // The lock makes a fill exclusive against other fills, loads and saves, but readers that take
  // only _fieldsLock can see a fill half done.
  std::lock_guard lock(_cs);
  TLogger::Finer("Updating settings");
  ApplyNode(ANode, IsAdditionalSettings);
}

// Children are looked up by name, so their order in the document does not matter. The order of the
// steps here does matter, because a conversion error stops at the failing value.
void TSettings::ApplyNode(const pugi::xml_node& ANode, bool IsAdditionalSettings) {
  // Stored as entered; only blank text keeps the current address.
  if (NonEmptyValue(ANode, "server_url")) SetServerUrl(ElementText(ANode.child("server_url")));
  ReadInteger(ANode, "listener_port", FListenerPort);
  ReadInteger(ANode, "i_am_alive_period", FIMAlivePeriod);
  ReadInteger(ANode, "banner_timeout", FBannerTimeout);
  ReadInteger(ANode, "network_outage_timeout", FNetworkOutageTimeout);
  ReadBoolean(ANode, "lock_on_network_outage", FLockOnNetworkFailure);
  ReadBoolean(ANode, "permit_launch_soft_on_net_outage", FPermitLaunchMeteredSoftOnNetworkOutage);
  if (const auto hash = NonEmptyValue(ANode, "password_hash")) SetPasswordHash(*hash);
  if (const pugi::xml_node name = ANode.child("workstation_name")) {
    // Unlike the NonEmptyValue fields, this text is not trimmed: whitespace counts as a name, and
    // only an empty element keeps the old one.
    if (std::string text = ElementText(name); !text.empty()) SetMachineName(text);
  }
  if (const pugi::xml_node room = ANode.child("room_name")) {
    if (std::string text = ElementText(room); !text.empty()) SetRoomName(text);
  }
  ReadBoolean(ANode, "adv_use_ws", FUseWebsockets);
  if (const pugi::xml_node action = ANode.child("idle_timeout_action")) {
    // A missing element leaves the action as it was, but a present one always writes. For example,
    // '1502' stores 1502, while '9', '' or 'x' each store 1501.
    const auto value = TryStrToInt(Trim(ElementText(action)));
    // Anything but a known action means log off: the safest of the three.
    FIdleTimeoutAction.store(value && *value >= 1501 && *value <= 1503 ? *value : 1501);
  }
  ReadInteger(ANode, "ws_timeout", FWebsocketTimeout);
  if (const pugi::xml_node inactivity = ANode.child("inactivity_time")) {
    std::string text = ElementText(inactivity);
    // Not trimmed: text that TryStrToInt refuses is replaced by an empty string rather than
    // raising an error.
    if (!TryStrToInt(text)) text.clear();
    // This goes through SetInactivityTime, so a change calls the handler while the fill still
    // holds _cs.
    SetInactivityTime(text);
  }
  if (const pugi::xml_node warning = ANode.child("logoff_warning_time")) {
    std::string text = ElementText(warning);
    if (!TryStrToInt(text)) text.clear();
    SetInactivityFormShowTime(text);
  }
  // An empty element clears the message, unlike the NonEmptyValue fields, which keep their value.
  if (const pugi::xml_node message = ANode.child("login_s_m")) SetLoginScreenMessage(ElementText(message));
  ReadBoolean(ANode, "enable_session_limit", FEnableSessionLimit);
  ReadBoolean(ANode, "sl_only_4_nonadmins", FSessionLimitOnly4Nonadmins);
  if (const pugi::xml_node accounts = ANode.child("bypass_accounts")) SetBypassAccounts(ElementText(accounts));
  // Errors from the button settings are logged and swallowed, unlike the other values. The current
  // snapshot stays, because SetChtlButtonSettings is not reached. Additional settings without a
  // chtl child keep the button settings from the main settings.
  try {
    if (const pugi::xml_node chtl = ANode.child("chtl")) {
      const auto current = ChtlButtonSettings();
      // Copy on write: the loaded values land on a copy of the current settings, and the copy is
      // published whole, so readers never see a half-loaded button.
      auto updated = current ? std::make_shared<TChtlButtonSettings>(*current)
                             : std::make_shared<TChtlButtonSettings>();
      updated->LoadFromNode(chtl);
      SetChtlButtonSettings(std::move(updated));
    } else if (!IsAdditionalSettings) {
      // The main settings always carry the button when there is one.
      SetChtlButtonSettings(nullptr);
    }
  } catch (const std::exception& e) {
    TLogger::Info(std::string("chtl settings error ") + e.what());
  }
}

// One shared lock covers the whole write, so the text fields form one consistent picture against
// concurrent setters; the atomics are read one at a time. The element order differs from
// ApplyNode, which reads by name.
void TSettings::SaveSettings(pugi::xml_node rootnode, bool AWithPasswordHash) const {
  std::shared_lock lock(_fieldsLock);
  AppendText(rootnode, "server_url", FServerUrl);
  AppendInteger(rootnode, "listener_port", FListenerPort.load());
  AppendInteger(rootnode, "i_am_alive_period", FIMAlivePeriod.load());
  AppendInteger(rootnode, "network_outage_timeout", FNetworkOutageTimeout.load());
  AppendBoolean(rootnode, "lock_on_network_outage", FLockOnNetworkFailure.load());
  AppendBoolean(rootnode, "permit_launch_soft_on_net_outage", FPermitLaunchMeteredSoftOnNetworkOutage.load());
  if (AWithPasswordHash) AppendText(rootnode, "password_hash", FPasswordHash);
  AppendText(rootnode, "room_name", FRoomName);
  AppendText(rootnode, "workstation_name", FMachineName);
  AppendText(rootnode, "inactivity_time", FInactivityTime);
  AppendText(rootnode, "logoff_warning_time", FInactivityFormShowTime);
  AppendInteger(rootnode, "idle_timeout_action", FIdleTimeoutAction.load());
  AppendInteger(rootnode, "banner_timeout", FBannerTimeout.load());
  AppendBoolean(rootnode, "adv_use_ws", FUseWebsockets.load());
  AppendInteger(rootnode, "ws_timeout", FWebsocketTimeout.load());
  AppendText(rootnode, "login_s_m", FLoginScreenMessage);
  AppendBoolean(rootnode, "enable_session_limit", FEnableSessionLimit.load());
  AppendBoolean(rootnode, "sl_only_4_nonadmins", FSessionLimitOnly4Nonadmins.load());
  AppendText(rootnode, "bypass_accounts", FBypassAccounts);
  // No chtl element is written when there are no button settings, so the document read back as
  // main settings clears them too.
  if (FChtlButtonSettings) FChtlButtonSettings->SaveToNode(rootnode.append_child("chtl"));
}

std::string TSettings::ToXmlString(bool AWithPasswordHash) const {
  pugi::xml_document doc;
  SaveSettings(doc.append_child("settings"), AWithPasswordHash);
  std::ostringstream out;
  // Raw format without a declaration puts the whole document on one line.
  doc.save(out, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  return out.str();
}

}  // namespace kestrum
