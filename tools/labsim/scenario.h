#pragma once
// What the simulated lab server answers: a JSON scenario file, re-read whenever
// its content changes so that a test can steer labsim while it runs.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/labsim/scenario_accounts.h"
#include "tools/labsim/scenario_classes.h"

namespace kestrum::labsim {

class EScenarioError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One element of "settings" or "sl_settings": its text, or its attributes.
struct TSettingEntry {
  std::string Name;
  std::string Text;
  std::vector<std::pair<std::string, std::string>> Attributes;
  bool operator==(const TSettingEntry&) const = default;
};

// One alternative of an application template.
struct TAppAlternative {
  std::string Path = "*";
  std::string Company = "*";
  std::string Version = "*";
  std::string Name = "*";
  bool operator==(const TAppAlternative&) const = default;
};

struct TAppTemplate {
  std::int32_t Id = 0;
  // Written as "app" children when there are several (or when asked for).
  std::vector<TAppAlternative> Alternatives;
  bool AsAppChildren = false;
  bool Restrict = false;  // only for the older "applications" form
  bool operator==(const TAppTemplate&) const = default;
};

// "apps": the catalogue ("app_cache") and the forbidden ids ("restrict").
struct TAppsSection {
  std::optional<std::vector<TAppTemplate>> AppCache;
  std::string ModifyTime;
  std::optional<std::vector<std::int32_t>> Restrict;
  bool operator==(const TAppsSection&) const = default;
};

struct TLockStateEntry {
  std::string Hostname;
  std::string LockStatus;
  bool operator==(const TLockStateEntry&) const = default;
};

struct TAppCtrlStateEntry {
  std::string Hostname;
  std::optional<std::int32_t> SessionId;
  std::vector<std::int32_t> Restrict;
  bool operator==(const TAppCtrlStateEntry&) const = default;
};

// Per-station overrides, keyed by the upper-cased station name.
struct TStationOverride {
  std::optional<std::string> LockStatus;
  std::vector<TSettingEntry> Settings;  // laid over the common settings
  bool Banned = false;
  bool operator==(const TStationOverride&) const = default;
};

// How labsim answers on the websocket, to let tests see the station cope with a bad server.
enum class TWsAnswerMode { Normal, WrongId, CodeF3, None };

struct TDirectoryEntry {
  std::string Id;
  std::string Name;
  std::optional<std::int32_t> DepartmentId;
  bool operator==(const TDirectoryEntry&) const = default;
};

struct TScenario {
  std::string Version = "2.5";
  std::string LockStatus = "unlocked";
  std::vector<TSettingEntry> Settings;
  std::optional<std::string> SettingsUpdateTime;
  std::optional<std::vector<TSettingEntry>> SlSettings;
  std::optional<std::string> SlSettingsUpdateTime;
  std::optional<TAppsSection> Apps;
  std::optional<std::vector<TAppTemplate>> Applications;
  std::optional<std::vector<TLockStateEntry>> LockStates;
  std::optional<std::vector<TAppCtrlStateEntry>> AppCtrlStates;
  std::string ExtraControlState;  // well-formed XML fragment, copied into every control state
  bool UseNoChange = true;
  bool AcknowledgeEvents = true;
  bool AcceptUnknownStations = true;
  std::vector<std::string> Banned;                   // upper-cased
  std::map<std::string, TStationOverride> Stations;  // upper-cased keys
  std::map<std::string, std::uint8_t> ForceCodes;    // request kind -> one-byte answer
  TWsAnswerMode WsAnswer = TWsAnswerMode::Normal;
  bool WsRejectUpgrade = false;
  std::vector<TDirectoryEntry> Rooms, Images, Models;
  bool AddWsSuccess = true;
  std::string AddWsError;
  std::optional<std::string> CheckUserAnswer;
  std::optional<std::string> AutologonInfo;
  std::optional<TWebauthScenario> Webauth;
  std::optional<TMoreDataScenario> MoreData;
  // Banner id -> the file whose bytes "get_banner" serves (read at each request).
  std::map<std::string, std::string> BannerFiles;
  // Installer name -> the file whose bytes "update/<name>" serves (read at each request).
  std::map<std::string, std::string> UpdateFiles;
  std::optional<TClassesScenario> Classes;

  bool operator==(const TScenario&) const = default;

  bool IsBanned(std::string_view hostname) const;
  bool IsListed(std::string_view hostname) const;
  std::string LockStatusFor(std::string_view hostname) const;
  // The common settings with the station's own laid over them (same name replaces).
  std::vector<TSettingEntry> SettingsFor(std::string_view hostname) const;
  std::optional<std::uint8_t> ForcedCode(std::string_view kind) const;
};

// The request kinds that "force_codes" may name.
const std::vector<std::string>& ForceCodeKinds();

// Raises EScenarioError with the reason (unknown field, wrong type, bad XML...).
TScenario ParseScenario(std::string_view jsonText);

// The scenario file. Every Current() looks at the file again, so a change is seen
// by the very next request; a file that does not parse keeps the previous scenario.
class TScenarioSource {
 public:
  // An empty path gives the default scenario.
  explicit TScenarioSource(std::string path);
  // Raises EScenarioError when the file cannot be read or parsed.
  void Load();
  // The scenario to answer with; `reloadError` receives the reason when a changed
  // file could not be used (once per change), `reloaded` is set when a changed file
  // was taken over.
  std::shared_ptr<const TScenario> Current(std::string* reloadError = nullptr, bool* reloaded = nullptr);

 private:
  std::string FPath;
  mutable std::mutex FLock;
  std::string FText;
  bool FRead = false;
  std::shared_ptr<const TScenario> FScenario;
};

// The largest scenario file read.
inline constexpr std::size_t kMaxScenarioSize = 1024 * 1024;

}  // namespace kestrum::labsim
