/*
 * Builds the station's outbound "i_am_alive" packet and applies the server's answer to it.
 * CreateResponse collects the active state, and sends users, sessions and events only when the
 * packet version named by the last answer is high enough. It compares the result with the previous
 * packet to decide whether the no-change shortcut may be offered. ProcessState parses an answer,
 * stores its version and applies each control state section on its own, so one bad section does
 * not stop the rest. Fields shared between these paths are guarded by FFieldsLock, whole applies
 * by FApplyLock, and the packet id with its websocket answer by FPacketIdLock.
 */
#include "service/serverlink/app_state.h"
#include "service/serverlink/socket_connector.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <sstream>
#include <utility>

#include "common/crypto.h"
#include "common/logger.h"
#include "common/settings.h"
#include "common/utils.h"
#include "common/xml_input.h"
#include "service/control/locker.h"
#include "service/host/sync_event.h"
#include "service/serverlink/logon_event.h"
#include "service/serverlink/user_cache.h"
#include "service/sessions/user_session.h"

namespace kestrum {

namespace {

// Longest "nochange" code taken: it travels in a URL and, on the websocket, as a
// number; real codes are far shorter.
constexpr std::size_t kMaxNoChangeCodeLength = 18;

const char* BoolText(bool AValue) { return AValue ? "true" : "false"; }

// An empty text is not a number.
bool IsDigitsOnly(std::string_view AText) {
  return !AText.empty() && std::all_of(AText.begin(), AText.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// One section of a control state: an error is logged with the section's text and
// the next section goes on.
template <class TAction>
void Section(std::string_view ALogText, TAction&& AAction) {
  // Only std::exception is caught here. Anything else leaves the section and ends the whole
  // control state.
  try {
    AAction();
  } catch (const std::exception& e) {
    TLogger::Warning(std::string(ALogText) + e.what());
  }
}

}  // namespace

// Raw format without indentation, so two packets compare equal exactly when their content matches.
std::string TApplicationState::NodeXml(const pugi::xml_node& ANode) {
  std::ostringstream out;
  ANode.print(out, "", pugi::format_raw, pugi::encoding_utf8);
  return out.str();
}

// The bytes are overwritten before clear, because clear alone would leave the secret in the
// released buffer.
void TApplicationState::Wipe(TBytes& ABytes) {
  if (!ABytes.empty()) OPENSSL_cleanse(ABytes.data(), ABytes.size());
  ABytes.clear();
}

TApplicationState::TApplicationState(TApplicationStateContext AContext)
    : FContext(std::move(AContext)), FLMData(std::make_unique<TLicenseManagerData>()) {
  // The settings, journal and console locker are used without further null checks, so construction
  // fails here instead.
  if (FContext.Settings == nullptr || FContext.Journal == nullptr || FContext.ConsoleLocker == nullptr) {
    throw std::invalid_argument("The station state needs the settings, the journal and the console locker");
  }
}

TApplicationState::~TApplicationState() {
  std::lock_guard lock(FFieldsLock);
  Wipe(FConnectionPassword);
}

// Takes the context's own user cache when given, otherwise the journal's.
TUserCache& TApplicationState::Users() const {
  return FContext.UserCache != nullptr ? *FContext.UserCache : FContext.Journal->UserCache();
}

bool TApplicationState::MultiSession() const { return FContext.Facts.SupportMultipleSessions; }

TDateTime TApplicationState::LocalNow() const { return FContext.Now ? FContext.Now() : Now(); }

bool TApplicationState::VersionAtLeast(const std::string& AVersion, std::string_view AWhat) const {
  return PacketVersionAtLeast(AVersion, AWhat);
}

// ---------------------------------------------------------------------------
// The outbound packet

std::string TApplicationState::CreateResponse(bool& NoChangeValue) {
  NoChangeValue = false;
  // The version is read once, so the whole packet follows one version even if an answer changes it
  // meanwhile.
  const std::string version = PacketVersion();

  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("command");
  root.append_attribute("version") = FContext.Facts.ProgramVersion.c_str();
  root.append_child("name").text().set("i_am_alive");
  CollectActiveState(root, version);
  // The listener port goes only into the packet just collected. The flag is cleared afterwards, so
  // later packets leave the port out until the flag is set again.
  FNeedAddGuardPort.store(false);
  // From version 2.5 the user list travels as its own part. The login state then stops after
  // user_id, as CollectLoginState shows.
  if (VersionAtLeast(version, "2.5")) Users().SaveUsers(root);
  if (MultiSession() && FContext.Sessions != nullptr) FContext.Sessions->SaveToXML(root);
  if (VersionAtLeast(version, "2.2")) FContext.Journal->SaveEvents(root, version);

  // What the server saw last time, without the parts that change every round.
  const std::string text = NodeXml(root);
  // The comparison runs before client_time and the id are added, since these differ every round.
  // On the first call _oldXML is empty, so the packet always counts as changed.
  bool changed = true;
  bool canUseNoChange = false;
  {
    std::lock_guard lock(FFieldsLock);
    changed = text != _oldXML;
    canUseNoChange = FCanUseNoChangeMode && !FNoChangeCode.empty();
    _oldXML = text;
  }
  if (TLogger::GetMainLevel() > logFiner) {
    TLogger::Finest(changed ? "Output packet has been changed" : "!!!Surprisingly client has no changes");
  }
  // No-change is offered only when all three hold: the packet is unchanged, the server gave a
  // valid code, and no console or session locker needs an admin relock.
  if (!changed && canUseNoChange && !AnyLockerNeedsAdminRelock()) NoChangeValue = true;

  if (VersionAtLeast(version, "2.2")) {
    root.append_child("client_time").text().set(TUtils::formatUTCTime(LocalNow()).c_str());
  }
  const std::string id = PacketId();
  if (!id.empty()) root.append_attribute("id") = id.c_str();

  std::ostringstream out;
  // Saved without an XML declaration. The text compared above is the root alone.
  doc.save(out, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  return out.str();
}

// Uses the version of the last answer.
void TApplicationState::CollectActiveState(pugi::xml_node AParent) { CollectActiveState(AParent, PacketVersion()); }

void TApplicationState::CollectActiveState(pugi::xml_node AParent, const std::string& AVersion) {
  pugi::xml_node state = AParent.append_child("active_state");
  if (NeedAddGuardPort()) {
    state.append_child("listener_port").text().set(FContext.Settings->ListenerPort());
  }
  if (FContext.LogControllerLevel) {
    if (const std::optional<int> level = FContext.LogControllerLevel()) {
      // A controller level above logFinest is sent as logFinest.
      state.append_child("logging_level").text().set(std::min(*level, static_cast<int>(logFinest)));
    }
  }
  pugi::xml_node os = state.append_child("os_ver");
  os.text().set(FContext.Facts.OSVersion.c_str());
  os.append_attribute("is64bit") = BoolText(FContext.Facts.Is64BitOS);
  os.append_attribute("ms") = BoolText(FContext.Facts.RealMultiSession);
  os.append_attribute("vdi") = FContext.Facts.VDIType.c_str();
  state.append_child("lock_status").text().set(LockedStatusToText(FContext.ConsoleLocker->LockedStatus()).c_str());

  std::string settingsTime;
  std::string slSettingsTime;
  std::string appCacheTime;
  {
    // The times are copied under the lock and written into the XML after it is released.
    std::lock_guard lock(FFieldsLock);
    settingsTime = FSettingsUpdateTime;
    slSettingsTime = FSettingLimitSettingsUpdateTime;
    appCacheTime = FAppCacheUpdateTime;
  }
  state.append_child("settings_update_time").text().set(settingsTime.c_str());
  state.append_child("sl_settings_update_time").text().set(slSettingsTime.c_str());
  const std::string bannerTime = FContext.BannerUpdateTime ? FContext.BannerUpdateTime() : std::string();
  state.append_child("banner_update_time").text().set(bannerTime.c_str());
  state.append_child("app_cache_update_time").text().set(appCacheTime.c_str());

  if (VersionAtLeast(AVersion, "2.2")) CollectLoginState(state, AVersion);

  pugi::xml_node apps = state.append_child("applications_state");
  // The running-apps lock is held while the list is walked, so the list cannot change
  // mid-iteration.
  std::lock_guard running(FLMData->FCSRunningApps);
  for (const std::int32_t id : FLMData->FRunningObservedApps) {
    pugi::xml_node app = apps.append_child("application_state");
    app.append_attribute("id") = id;
    app.append_attribute("restrict") = "no";
    app.append_attribute("modifytime") = id;
  }
}

// No user name means "logoff" with no further data. In multi-session mode the user id is looked up
// by "name\hostname", otherwise by the name alone.
void TApplicationState::CollectLoginState(pugi::xml_node AActiveState, const std::string& AVersion) {
  const TJournalUser user = FContext.Journal->CurrentUser();
  pugi::xml_node login = AActiveState.append_child("login_state");
  if (user.Name.empty()) {
    login.append_attribute("state") = "logoff";
    return;
  }
  login.append_attribute("state") = "logon";
  const std::string key = MultiSession() ? user.Name + "\\" + user.Hostname : user.Name;
  login.append_attribute("user_id") = Users().GetUserIdByName(key);
  if (VersionAtLeast(AVersion, "2.5")) return;

  std::string userName;
  std::string domainName;
  TUserCache::SeparateDomainAndUser(user.Name, userName, domainName);
  std::string fullName;
  // If the full name lookup fails, it is logged and an empty full_name is sent.
  try {
    fullName = Users().FullNameOf(userName);
  } catch (const std::exception&) {
    TLogger::Info("Error: can not get full name");
  }
  login.append_child("user_name").text().set(userName.c_str());
  login.append_child("full_name").text().set(fullName.c_str());
  login.append_child("domain_name").text().set(domainName.c_str());
  login.append_child("isadmin").text().set(BoolText(user.IsAdmin));
}

// The console locker is checked first, then each session's locker. The first one needing a relock
// decides.
bool TApplicationState::AnyLockerNeedsAdminRelock() const {
  if (FContext.ConsoleLocker->NeedAdminRelock()) {
    TLogger::Fine("Console user need to relock");
    return true;
  }
  if (MultiSession() && FContext.Sessions != nullptr) {
    for (const TUserSessionPtr& session : FContext.Sessions->Sessions()) {
      if (session->Locker().NeedAdminRelock()) {
        TLogger::Fine(fmt::format("User from terminal {} need to relock", session->Hostname()));
        return true;
      }
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// The inbound control state

bool TApplicationState::ProcessState(std::string_view AText) {
  // Any failure is logged and gives false. The size limit is checked before parsing.
  try {
    if (AText.size() > kMaxAnswerSize) throw EStatePacketError("The answer is too large");
    pugi::xml_document doc;
    const TXmlLoadResult parsed = LoadOutsideXml(doc, AText);
    if (!parsed) throw EStatePacketError("The answer is not XML: " + parsed.Description);
    const pugi::xml_node root = doc.document_element();
    if (!root) throw EStatePacketError("The answer has no root element");
    const pugi::xml_attribute version = root.attribute("version");
    {
      std::lock_guard lock(FFieldsLock);
      // A missing version attribute is taken as "1.0". The version is stored before control_state
      // is checked, so even an answer without it changes what the next packet carries.
      FPacketVersion = version ? version.value() : "1.0";
    }
    const pugi::xml_node controlState = root.child("control_state");
    if (!controlState) throw EStatePacketError("Element \"control_state\" not found");
    ProcessControlState(controlState, false);
    return true;
  } catch (const std::exception& e) {
    TLogger::Warning(std::string("App state process state error ") + e.what());
    return false;
  }
}

// Holding FApplyLock keeps answers and commands from interleaving. A missing lock_status throws
// before any section runs, so nothing else is applied. A command first resets the admin unlock,
// then sets the lock state.
void TApplicationState::ProcessControlState(const pugi::xml_node& AControlState, bool IsCommand) {
  std::lock_guard apply(FApplyLock);
  TLogger::Finer("ProcessControlState is running");

  const pugi::xml_node lockStatus = AControlState.child("lock_status");
  if (!lockStatus) throw EStatePacketError("Element \"lock_status\" not found");
  if (IsCommand) FContext.ConsoleLocker->ResetAdminUnlock();
  FContext.ConsoleLocker->SetLocked(LockedStatusFromText(lockStatus.text().get()));

  Section("Packet decoding error (no change)", [&] {
    const pugi::xml_node node = AControlState.child("nochange");
    if (!node) return;
    const std::string code = Trim(node.text().get());
    // For example, "12a" or a 19-digit code is refused. The previous code and mode then stay in
    // force.
    if (!IsDigitsOnly(code) || code.size() > kMaxNoChangeCodeLength) {
      throw EStatePacketError(" the code is not a decimal number and is ignored");
    }
    std::lock_guard lock(FFieldsLock);
    FNoChangeCode = code;
    FCanUseNoChangeMode = true;
  });

  Section("Banners decoding error ", [&] {
    const pugi::xml_node node = AControlState.child("banners");
    if (node && FContext.LoadBanners) FContext.LoadBanners(node);
  });

  // Set only when FillAndSave threw. The update-time sections below read it.
  bool settingsFailed = false;
  const pugi::xml_node settings = AControlState.child("settings");
  Section("Packet decoding error (settings) ", [&] { ApplySettings(AControlState, settingsFailed); });
  // With no settings element the child lookup yields an empty node, so no password is taken.
  Section("Packet decoding error (settings) ", [&] { ApplyCommunicatePassword(settings); });

  // An update time is the server's note that the station has those settings: it
  // is not echoed for settings that could not be applied, so they come again.
  Section("Packet decoding error (settings update time) ", [&] {
    const pugi::xml_node node = AControlState.child("settings_update_time");
    if (!node) return;
    if (settingsFailed) throw EStatePacketError("the settings were not applied");
    std::lock_guard lock(FFieldsLock);
    FSettingsUpdateTime = node.text().get();
  });
  Section("Packet decoding error (session limit settings) ", [&] {
    const pugi::xml_node node = AControlState.child("sl_settings_update_time");
    if (!node) return;
    if (settingsFailed) throw EStatePacketError("the settings were not applied");
    std::lock_guard lock(FFieldsLock);
    FSettingLimitSettingsUpdateTime = node.text().get();
  });

  Section("Packet decoding error (event handshake) ", [&] {
    const pugi::xml_node last = AControlState.child("event_handshake").child("last");
    if (!last) return;
    // The number is handed to the journal's Receipting.
    const std::optional<std::int32_t> number = TryStrToInt(Trim(last.text().get()));
    if (!number) throw EStatePacketError("\"last\" is not a whole number");
    FContext.Journal->Receipting(*number);
  });

  Section("Packet decoding error (updates) ", [&] {
    const pugi::xml_node node = AControlState.child("update");
    if (node && FContext.ProcessUpdate) FContext.ProcessUpdate(node);
  });

  Section("Packet decoding error in application tag ", [&] { ApplyApplicationLists(AControlState); });

  // The per-session app control and lock states apply only in multi-session mode.
  if (MultiSession()) {
    Section("Packet decoding error in app_ctrl_states tag ", [&] {
      const pugi::xml_node node = AControlState.child("app_ctrl_states");
      if (node) ProcessAppCtrlStates(node);
    });
    Section("Packet decoding error in lock_states tag ", [&] {
      const pugi::xml_node node = AControlState.child("lock_states");
      if (node) ProcessLockStates(node);
    });
  }
}

void TApplicationState::ApplySettings(const pugi::xml_node& AControlState, bool& ASettingsFailed) {
  const pugi::xml_node settings = AControlState.child("settings");
  const pugi::xml_node slSettings = AControlState.child("sl_settings");
  // Nothing happens when neither settings element is present, and the failure flag stays clear.
  if (!settings && !slSettings) return;
  try {
    FContext.Settings->FillAndSave(settings, slSettings);
  } catch (...) {
    // The flag is set before rethrowing, so Section still logs the error.
    ASettingsFailed = true;
    throw;
  }
  const bool interactiveUser = FContext.InteractiveUserPresent && FContext.InteractiveUserPresent();
  // The saved settings reach the UI modules in multi-session mode, or when an interactive user is
  // present.
  if ((MultiSession() || interactiveUser) && FContext.SendSettingsToUIModules) {
    FContext.SendSettingsToUIModules(FContext.Settings->ToXmlString());
  }
}

void TApplicationState::ApplyCommunicatePassword(const pugi::xml_node& ASettings) {
  // The key of the exchange is taken even when a settings value was refused: a
  // station without it could not talk to its server at all.
  const pugi::xml_node node = ASettings.child("communicate_password");
  if (!node) return;
  const std::string text = Trim(node.text().get());
  TBytes password;
  // A length that is not a multiple of 4 is refused without decoding. For example, "abc" leaves
  // the password empty.
  if (!text.empty() && text.size() % 4 == 0) {
    try {
      password = TBase64::DecodeBase64(text);
    } catch (const EBase64Error&) {
      password.clear();
    }
  }
  // Refused input throws and the previous password is kept.
  if (password.empty()) {
    throw EStatePacketError("communicate_password is empty or not Base64 and is ignored");
  }
  SetConnectionPassword(std::move(password));
}

// ---------------------------------------------------------------------------
// The link's state

void TApplicationState::ResetApplication() {
  TLogger::Finer("Reset Application");
  {
    // Dropping the password and the no-change code makes the next exchange start without a
    // shortcut.
    std::lock_guard lock(FFieldsLock);
    Wipe(FConnectionPassword);
    FCanUseNoChangeMode = false;
    FNoChangeCode.clear();
  }
  try {
    // Only after initialization, and only when the context gives NovellUser and it returns a
    // value. An empty name is recorded as "Unknown".
    if (FAppInitialized.load() && FContext.NovellUser) {
      if (const std::optional<std::string> novellUser = FContext.NovellUser()) {
        FContext.Journal->SpecialProcedureForNovell(novellUser->empty() ? "Unknown" : *novellUser);
      }
    }
  } catch (const std::exception& e) {
    TLogger::Warning(std::string("Can not record the Novell user again ") + e.what());
  }
  // Cleared even when recording the user failed.
  FAppInitialized.store(false);
}

// A copy is returned. The stored bytes are wiped only by this object.
TBytes TApplicationState::ConnectionPassword() const {
  std::lock_guard lock(FFieldsLock);
  return FConnectionPassword;
}

void TApplicationState::SetConnectionPassword(TBytes Value) {
  std::lock_guard lock(FFieldsLock);
  // The old password is wiped before it is replaced.
  Wipe(FConnectionPassword);
  FConnectionPassword = std::move(Value);
}

std::string TApplicationState::PacketVersion() const {
  std::lock_guard lock(FFieldsLock);
  return FPacketVersion;
}

bool TApplicationState::CanUseNoChangeMode() const {
  std::lock_guard lock(FFieldsLock);
  return FCanUseNoChangeMode;
}

std::string TApplicationState::NoChangeCode() const {
  std::lock_guard lock(FFieldsLock);
  return FNoChangeCode;
}

std::string TApplicationState::SettingsUpdateTime() const {
  std::lock_guard lock(FFieldsLock);
  return FSettingsUpdateTime;
}

std::string TApplicationState::SettingLimitSettingsUpdateTime() const {
  std::lock_guard lock(FFieldsLock);
  return FSettingLimitSettingsUpdateTime;
}

std::string TApplicationState::AppCacheUpdateTime() const {
  std::lock_guard lock(FFieldsLock);
  return FAppCacheUpdateTime;
}

// ---------------------------------------------------------------------------
// Packet id and the websocket's answer

std::string TApplicationState::NewPacketId() {
  std::string id = MakePacketId();
  SetPacketId(id);
  return id;
}

// The earlier answer is dropped and the event reset, so a waiter is woken only by the answer to
// this id.
void TApplicationState::SetPacketId(std::string AId) {
  std::lock_guard lock(FPacketIdLock);
  FPacketId = std::move(AId);
  FReceivedResponse.clear();
  if (FContext.ResponseReceivedEvent != nullptr) FContext.ResponseReceivedEvent->ResetEvent();
}

std::string TApplicationState::PacketId() const {
  std::lock_guard lock(FPacketIdLock);
  return FPacketId;
}

bool TApplicationState::DeliverResponse(std::string_view AId, std::string AText) {
  std::lock_guard lock(FPacketIdLock);
  // Refused when no packet id is outstanding or the id does not match. The stored answer and the
  // event then stay as they were.
  if (FPacketId.empty() || !SameText(AId, FPacketId)) return false;
  FReceivedResponse = std::move(AText);
  if (FContext.ResponseReceivedEvent != nullptr) FContext.ResponseReceivedEvent->SetEvent();
  return true;
}

std::string TApplicationState::ReceivedResponse() const {
  std::lock_guard lock(FPacketIdLock);
  return FReceivedResponse;
}

}  // namespace kestrum
