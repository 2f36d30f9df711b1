#pragma once
// The station's side of the periodic state exchange with the lab server: builds
// the "i_am_alive" packet, applies the server's control state, and keeps the
// link's state (registration, connection password, no-change code, the packet
// version the server speaks, the application catalogue and the console's lists
// of forbidden and observed applications).
#include <pugixml.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/date_time.h"
#include "platform/types.h"
#include "service/appcontrol/license_manager_data.h"
#include "service/appcontrol/process_template.h"

namespace kestrum {

class TSettings;
class TGuardEventsInfo;
class TUserCache;
class TLocker;
class TUserSessionsList;
class TSyncEvent;

// A control state that cannot be applied at all (its "lock_status" is missing).
class EStatePacketError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Facts about the station, read once when the service starts.
struct TStationFacts {
  // The program's four-part version, sent as the packet's "version".
  std::string ProgramVersion = KESTRUM_VERSION;
  // Major, minor and build joined by points.
  std::string OSVersion;
  bool Is64BitOS = false;
  // A session host is enabled ("ms").
  bool RealMultiSession = false;
  // "horizon", "citrix" or "none".
  std::string VDIType = "none";
  // The station hosts several interactive sessions (station type not regular).
  bool SupportMultipleSessions = false;
};

// Everything the state object uses. Settings, Journal and ConsoleLocker are
// required; every other member may be left empty.
struct TApplicationStateContext {
  TSettings* Settings = nullptr;
  TGuardEventsInfo* Journal = nullptr;
  // Empty: the journal's own cache.
  TUserCache* UserCache = nullptr;
  TLocker* ConsoleLocker = nullptr;
  // Present on a multi-session station only.
  TUserSessionsList* Sessions = nullptr;
  TStationFacts Facts;

  // The log-file controller's current level (-1 while file logging is off);
  // nothing (or no function) when the controller is not running.
  std::function<std::optional<int>()> LogControllerLevel;
  // The banner cache's update time, and its handler of a "banners" element.
  std::function<std::string()> BannerUpdateTime;
  std::function<void(const pugi::xml_node& ABanners)> LoadBanners;
  // The update manager's handler of an "update" element.
  std::function<void(const pugi::xml_node& AUpdate)> ProcessUpdate;
  // The UI-module connector: pushes a settings text (set-settings) to the UI
  // modules, and tells whether an interactive user is logged on.
  std::function<void(const std::string& ASettingsXml)> SendSettingsToUIModules;
  std::function<bool()> InteractiveUserPresent;
  // Novell mode of the login handling: the current Novell user name (empty when
  // none is known); nothing (or no function) when the station is not in that mode.
  std::function<std::optional<std::string>()> NovellUser;
  // The answer event of the websocket channel: reset with each new packet id and
  // signalled when the answer for the current id is delivered (both under the
  // lock of the packet id).
  TSyncEvent* ResponseReceivedEvent = nullptr;
  // Folder of "guard.data" with a trailing slash; empty: the program data folder.
  std::string DataFolder;
  // Local time for "client_time"; empty: the system clock.
  std::function<TDateTime()> Now;
};

class TApplicationState {
 public:
  static constexpr std::string_view kSavedListFileName = "guard.data";
  // Largest answer (and saved list) read: far above any lab's catalogue, far
  // below what would strain the service.
  static constexpr std::size_t kMaxAnswerSize = 16 * 1024 * 1024;

  // Raises std::invalid_argument when a required member of the context is missing.
  explicit TApplicationState(TApplicationStateContext AContext);
  ~TApplicationState();
  TApplicationState(const TApplicationState&) = delete;
  TApplicationState& operator=(const TApplicationState&) = delete;

  // The outbound packet; NoChangeValue tells whether the server may be told
  // "no change" instead (same content as the last packet, a known code, and no
  // pending instructor relock). Clears NeedAddGuardPort.
  std::string CreateResponse(bool& NoChangeValue);
  // Appends "active_state" (also used for the replies to server commands).
  void CollectActiveState(pugi::xml_node AParent);

  // Parses an answer and applies its control state; false (and the warning
  // "App state process state error ...") when the answer is not XML or lacks
  // "control_state" or "lock_status". Never raises.
  bool ProcessState(std::string_view AText);
  // Applies a control state; IsCommand when it came as a server command. Each
  // application is whole: callers on other threads wait. Raises
  // EStatePacketError when "lock_status" is missing (nothing is applied then);
  // errors of the other sections are logged and the next section goes on.
  void ProcessControlState(const pugi::xml_node& AControlState, bool IsCommand);
  // Rebuild the console's lists from "apps" (catalogue and forbidden ids) or the
  // older "applications". Raise on a malformed element; the lists are then unchanged.
  void ProcessApps(const pugi::xml_node& ANode);
  void ProcessApplications(const pugi::xml_node& ANode);
  // Per-session sections of a multi-session station.
  void ProcessAppCtrlStates(const pugi::xml_node& ANode);
  void ProcessLockStates(const pugi::xml_node& ANode);
  // The console locker or a session's locker waits for an instructor relock.
  bool AnyLockerNeedsAdminRelock() const;
  // Back to unregistered: no connection password, no no-change mode.
  void ResetApplication();

  // Restores the lists saved in "guard.data" (called at start, before the
  // monitor runs). False, with the Info log "Error loading a list of saved
  // applications ...", when the file is missing or unreadable; lists stay as they were.
  bool LoadSavedApplicationList();
  bool ReadSavedList() { return LoadSavedApplicationList(); }
  std::string SavedListFileName() const;

  // A new session's data: copies of the whole catalogue as observed, nothing forbidden.
  void InitSessionData(TLicenseManagerData& AData) const;

  // The link's state; each accessor is safe from any thread.
  bool AppInitialized() const { return FAppInitialized.load(); }
  void SetAppInitialized(bool Value) { FAppInitialized.store(Value); }
  bool NeedAddGuardPort() const { return FNeedAddGuardPort.load(); }
  void SetNeedAddGuardPort(bool Value) { FNeedAddGuardPort.store(Value); }
  // A copy of the key of the state exchange (empty until the server sent one).
  TBytes ConnectionPassword() const;
  void SetConnectionPassword(TBytes Value);
  std::string PacketVersion() const;
  bool CanUseNoChangeMode() const;
  // The last "nochange" code (digits only), empty when none.
  std::string NoChangeCode() const;
  std::string SettingsUpdateTime() const;
  std::string SettingLimitSettingsUpdateTime() const;
  std::string AppCacheUpdateTime() const;
  // Ids of the catalogue's templates, in order.
  std::vector<std::int32_t> AppCacheIds() const;
  // The console's forbidden, observed and running lists.
  TLicenseManagerData& LMData() { return *FLMData; }
  const TLicenseManagerData& LMData() const { return *FLMData; }
  const TApplicationStateContext& Context() const { return FContext; }

  // The packet id of websocket mode. Each new id (or a cleared one, HTTP mode)
  // drops the stored answer and resets the answer event under one lock, so an
  // answer to an earlier packet never satisfies the current round.
  // NewPacketId draws a fresh id (32 upper-case hex digits) and returns it.
  std::string NewPacketId();
  void SetPacketId(std::string AId);
  void ClearPacketId() { SetPacketId({}); }
  std::string PacketId() const;
  // Stores an answer when AId is the current (non-empty) id, then signals the
  // answer event; false for any other id (a late or foreign answer).
  bool DeliverResponse(std::string_view AId, std::string AText);
  // The answer stored for the current id; empty when none has arrived.
  std::string ReceivedResponse() const;

 private:
  void CollectActiveState(pugi::xml_node AParent, const std::string& AVersion);
  void CollectLoginState(pugi::xml_node AActiveState, const std::string& AVersion);
  void ApplySettings(const pugi::xml_node& AControlState, bool& ASettingsFailed);
  void ApplyCommunicatePassword(const pugi::xml_node& ASettings);
  void ApplyApplicationLists(const pugi::xml_node& AControlState);
  void SaveApplicationList(const std::string& AText);
  static void FillLists(const TProcessTemplateList& ACatalogue,
                        const std::function<bool(std::int32_t AId)>& AIsForbidden, TProcessTemplateList& AForbidden,
                        TProcessTemplateList& AObserved);
  // The element's XML text, without formatting.
  static std::string NodeXml(const pugi::xml_node& ANode);
  // Clears a key, overwriting its bytes first.
  static void Wipe(TBytes& ABytes);
  bool VersionAtLeast(const std::string& AVersion, std::string_view AWhat) const;
  TUserCache& Users() const;
  bool MultiSession() const;
  TBytes SavedListKey() const;
  TDateTime LocalNow() const;

  const TApplicationStateContext FContext;

  std::atomic<bool> FAppInitialized{false};
  std::atomic<bool> FNeedAddGuardPort{false};
  // The catalogue; replaced whole under FFieldsLock.
  TProcessTemplateList FAppCache;
  std::unique_ptr<TLicenseManagerData> FLMData;

  // Guards the text fields below; held only for short copies, never across a call out.
  mutable std::mutex FFieldsLock;
  TBytes FConnectionPassword;
  std::string FSettingsUpdateTime;
  std::string FAppCacheUpdateTime;
  std::string FSettingLimitSettingsUpdateTime;
  std::string FPacketVersion = "1.0";
  std::string _oldXML;
  std::string _currentAppCache;
  bool FCanUseNoChangeMode = false;
  std::string FNoChangeCode;

  // Guards the packet id, the stored answer and the answer event together.
  mutable std::mutex FPacketIdLock;
  std::string FPacketId;
  std::string FReceivedResponse;

  // Makes each application of a control state (and of the saved list) whole; it
  // runs from the main thread, the command threads and the websocket thread.
  std::recursive_mutex FApplyLock;
};

}  // namespace kestrum
