/*
 * Turns the JSON scenario text into a TScenario and answers per-station questions from it.
 * ParseScenario checks the root keys, then hands each section to a helper that checks key names
 * and value types and passes Fail a JSON path such as "stations.pc1.settings.x" so the reason
 * points at the bad value. Station names are upper-cased when stored in Banned and Stations, and
 * every TScenario lookup upper-cases the hostname the same way. TScenarioSource holds the last
 * file text and the scenario built from it under one mutex, so callers get an immutable snapshot
 * that a later reload replaces rather than changes.
 */
#include "tools/labsim/scenario.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <set>
#include <sstream>

#include "tools/labsim/scenario_json.h"
#include "tools/labsim/wire.h"

namespace kestrum::labsim {

namespace {

using namespace scenario_json;

// Accepts a letter or underscore first, then letters, digits, '_', '-' and '.'; so "_x-1.y" passes
// while "1abc", "a:b" and "a b" fail, which keeps every setting name and attribute usable as an
// XML element or attribute name.
bool IsXmlName(std::string_view name) {
  if (name.empty()) return false;
  const auto first = static_cast<unsigned char>(name[0]);
  if (!(std::isalpha(first) || first == '_')) return false;
  return std::all_of(name.begin(), name.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return std::isalnum(c) || c == '_' || c == '-' || c == '.';
  });
}

// A scalar value becomes the element's text; an object value splits into "#text" for the text and
// every other key for an attribute, so {"proxy": {"port": 8080, "#text": "on"}} gives element
// proxy with text "on" and attribute port="8080".
std::vector<TSettingEntry> ParseSettings(const Json& object, const std::string& where) {
  if (!object.is_object()) Fail(where, "must be an object of element name -> value");
  std::vector<TSettingEntry> entries;
  for (const auto& [name, value] : object.items()) {
    const std::string at = where + "." + name;
    if (!IsXmlName(name)) Fail(at, "is not a valid element name");
    // The connection password is labsim's own: a fresh one at every registration.
    if (name == "communicate_password") Fail(at, "is given out by labsim itself and cannot be set");
    TSettingEntry e;
    e.Name = name;
    if (value.is_object()) {
      for (const auto& [attr, attrValue] : value.items()) {
        if (attr == "#text") {
          e.Text = ScalarText(attrValue, at + ".#text");
        } else {
          if (!IsXmlName(attr)) Fail(at + "." + attr, "is not a valid attribute name");
          e.Attributes.emplace_back(attr, ScalarText(attrValue, at + "." + attr));
        }
      }
    } else {
      e.Text = ScalarText(value, at);
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

// Each element goes through Integer with its own index in the path, so a bad third element is
// reported as "where[2]".
std::vector<std::int32_t> ParseIds(const Json& value, const std::string& where) {
  if (!value.is_array()) Fail(where, "must be a list of whole numbers");
  std::vector<std::int32_t> ids;
  for (std::size_t i = 0; i < value.size(); ++i) ids.push_back(Integer(value[i], fmt::format("{}[{}]", where, i)));
  return ids;
}

// Absent fields keep the "*" defaults of TAppAlternative. `extra` lets the flat form keep the
// template's own "id" and "restrict" beside the four alternative fields without CheckKeys
// rejecting them.
TAppAlternative ParseAlternative(const Json& object, const std::string& where, const std::set<std::string>& extra) {
  std::set<std::string> allowed{"path", "company", "version", "name"};
  allowed.insert(extra.begin(), extra.end());
  CheckKeys(object, where, allowed);
  TAppAlternative a;
  if (object.contains("path")) a.Path = Text(object["path"], where + ".path");
  if (object.contains("company")) a.Company = Text(object["company"], where + ".company");
  if (object.contains("version")) a.Version = Text(object["version"], where + ".version");
  if (object.contains("name")) a.Name = Text(object["name"], where + ".name");
  return a;
}

// Two shapes are accepted: {"id": 3, "app": [{...}, {...}]} gives one alternative per list item
// and sets AsAppChildren, while {"id": 3, "path": "..."} is itself the single alternative.
// `withRestrict` is true only for the top-level "applications" list, so "restrict" is rejected
// inside "app_cache".
std::vector<TAppTemplate> ParseTemplates(const Json& list, const std::string& where, bool withRestrict) {
  if (!list.is_array()) Fail(where, "must be a list of applications");
  std::vector<TAppTemplate> templates;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::string at = fmt::format("{}[{}]", where, i);
    const Json& item = list[i];
    if (!item.is_object()) Fail(at, "must be an object");
    if (!item.contains("id")) Fail(at, "needs an \"id\"");
    TAppTemplate t;
    t.Id = Integer(item["id"], at + ".id");
    std::set<std::string> extra{"id"};
    if (withRestrict) extra.insert("restrict");
    // With "app" present the top level may hold only "id", "app" and possibly "restrict", so a
    // "path" next to "app" is reported instead of silently ignored.
    if (item.contains("app")) {
      extra.insert("app");
      CheckKeys(item, at, extra);
      const Json& apps = item["app"];
      if (!apps.is_array() || apps.empty()) Fail(at + ".app", "must be a non-empty list");
      for (std::size_t j = 0; j < apps.size(); ++j) {
        t.Alternatives.push_back(ParseAlternative(apps[j], fmt::format("{}.app[{}]", at, j), {}));
      }
      t.AsAppChildren = true;
    } else {
      t.Alternatives.push_back(ParseAlternative(item, at, extra));
    }
    if (withRestrict && item.contains("restrict")) t.Restrict = Flag(item["restrict"], at + ".restrict");
    templates.push_back(std::move(t));
  }
  return templates;
}

// Without "app_cache" the catalogue stays nullopt. With "app_cache" but no "applications" it
// becomes an engaged empty list, a distinct state from nullopt.
TAppsSection ParseApps(const Json& object) {
  CheckKeys(object, "apps", {"app_cache", "restrict"});
  TAppsSection apps;
  if (object.contains("app_cache")) {
    const Json& cache = object["app_cache"];
    CheckKeys(cache, "apps.app_cache", {"modifytime", "applications"});
    if (cache.contains("modifytime")) apps.ModifyTime = ScalarText(cache["modifytime"], "apps.app_cache.modifytime");
    apps.AppCache = cache.contains("applications")
                        ? ParseTemplates(cache["applications"], "apps.app_cache.applications", false)
                        : std::vector<TAppTemplate>{};
  }
  if (object.contains("restrict")) apps.Restrict = ParseIds(object["restrict"], "apps.restrict");
  return apps;
}

// Used for rooms, images and models. Keys are checked before the required "id", so a misspelt key
// is reported ahead of the missing id. The id goes through ScalarText while d_id must pass
// Integer.
std::vector<TDirectoryEntry> ParseDirectoryList(const Json& list, const std::string& where) {
  if (!list.is_array()) Fail(where, "must be a list");
  std::vector<TDirectoryEntry> entries;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::string at = fmt::format("{}[{}]", where, i);
    CheckKeys(list[i], at, {"id", "name", "d_id"});
    TDirectoryEntry e;
    if (!list[i].contains("id")) Fail(at, "needs an \"id\"");
    e.Id = ScalarText(list[i]["id"], at + ".id");
    if (list[i].contains("name")) e.Name = Text(list[i]["name"], at + ".name");
    if (list[i].contains("d_id")) e.DepartmentId = Integer(list[i]["d_id"], at + ".d_id");
    entries.push_back(std::move(e));
  }
  return entries;
}

// Only checks that the text parses; parse_fragment allows several top-level nodes or bare text,
// and the parsed document is thrown away so the original text is what gets stored.
void CheckFragment(const std::string& xml, const std::string& where) {
  pugi::xml_document doc;
  const auto r = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_fragment);
  if (!r) Fail(where, fmt::format("is not well-formed XML ({})", r.description()));
}

// Keys are upper-cased, so "pc1" and "PC1" land on the same entry and whichever items() yields
// later replaces the earlier one whole.
void ParseStations(const Json& object, TScenario& s) {
  if (!object.is_object()) Fail("stations", "must be an object of station name -> overrides");
  for (const auto& [name, value] : object.items()) {
    const std::string at = "stations." + name;
    CheckKeys(value, at, {"lock_status", "settings", "banned"});
    TStationOverride o;
    if (value.contains("lock_status")) o.LockStatus = Text(value["lock_status"], at + ".lock_status");
    if (value.contains("settings")) o.Settings = ParseSettings(value["settings"], at + ".settings");
    if (value.contains("banned")) o.Banned = Flag(value["banned"], at + ".banned");
    s.Stations[UpperCase(name)] = std::move(o);
  }
}

// Any "answer" other than the four listed names is refused; without "answer" WsAnswer keeps its
// Normal default.
void ParseWebsocket(const Json& object, TScenario& s) {
  CheckKeys(object, "websocket", {"answer", "reject_upgrade"});
  if (object.contains("answer")) {
    const std::string mode = Text(object["answer"], "websocket.answer");
    if (mode == "normal") {
      s.WsAnswer = TWsAnswerMode::Normal;
    } else if (mode == "wrong_id") {
      s.WsAnswer = TWsAnswerMode::WrongId;
    } else if (mode == "code_f3") {
      s.WsAnswer = TWsAnswerMode::CodeF3;
    } else if (mode == "none") {
      s.WsAnswer = TWsAnswerMode::None;
    } else {
      Fail("websocket.answer", "must be \"normal\", \"wrong_id\", \"code_f3\" or \"none\"");
    }
  }
  if (object.contains("reject_upgrade")) s.WsRejectUpgrade = Flag(object["reject_upgrade"], "websocket.reject_upgrade");
}

}  // namespace

// A function-local static built once; it also serves as the allowed key set for "force_codes" in
// ParseScenario.
const std::vector<std::string>& ForceCodeKinds() {
  static const std::vector<std::string> kinds{"register",   "state",     "test",    "directory", "add_ws",
                                              "check_user", "autologon", "webauth", "dataxchange"};
  return kinds;
}

// A station is banned either by the top-level "banned" list or by its own override's "banned"
// flag; both are stored upper-cased, so the hostname is upper-cased before either lookup.
bool TScenario::IsBanned(std::string_view hostname) const {
  const std::string key = UpperCase(hostname);
  if (std::find(Banned.begin(), Banned.end(), key) != Banned.end()) return true;
  const auto it = Stations.find(key);
  return it != Stations.end() && it->second.Banned;
}

// With AcceptUnknownStations (true by default) every hostname counts as listed; otherwise only
// those with an entry under "stations".
bool TScenario::IsListed(std::string_view hostname) const {
  return AcceptUnknownStations || Stations.contains(UpperCase(hostname));
}

// The station's own lock_status wins only when it was given; otherwise the scenario-wide value,
// "unlocked" by default.
std::string TScenario::LockStatusFor(std::string_view hostname) const {
  const auto it = Stations.find(UpperCase(hostname));
  if (it != Stations.end() && it->second.LockStatus) return *it->second.LockStatus;
  return LockStatus;
}

// Starts from a copy of the common settings. A station entry with the same name replaces that
// entry in place, and a new name is appended: common {a=1, b=2} with station {b=9, c=3} gives
// {a=1, b=9, c=3} in that order.
std::vector<TSettingEntry> TScenario::SettingsFor(std::string_view hostname) const {
  std::vector<TSettingEntry> merged = Settings;
  const auto it = Stations.find(UpperCase(hostname));
  if (it == Stations.end()) return merged;
  for (const auto& own : it->second.Settings) {
    auto same = std::find_if(merged.begin(), merged.end(), [&](const TSettingEntry& e) { return e.Name == own.Name; });
    if (same != merged.end()) {
      *same = own;
    } else {
      merged.push_back(own);
    }
  }
  return merged;
}

// The std::string copy is needed because ForceCodes is keyed by std::string with the default
// comparator, which cannot look up a string_view directly.
std::optional<std::uint8_t> TScenario::ForcedCode(std::string_view kind) const {
  const auto it = ForceCodes.find(std::string(kind));
  if (it == ForceCodes.end()) return std::nullopt;
  return it->second;
}

// Only a JSON syntax error is caught and rewrapped here; section checks below report through Fail
// with the path of the offending value.
TScenario ParseScenario(std::string_view jsonText) {
  Json root;
  try {
    root = Json::parse(jsonText);
  } catch (const Json::parse_error& e) {
    throw EScenarioError(std::string("not JSON: ") + e.what());
  }
  CheckKeys(root, "scenario",
            {"version",
             "lock_status",
             "settings",
             "settings_update_time",
             "sl_settings",
             "sl_settings_update_time",
             "apps",
             "applications",
             "lock_states",
             "app_ctrl_states",
             "extra_control_state",
             "banner_files",
             "update_files",
             "use_nochange",
             "acknowledge_events",
             "accept_unknown_stations",
             "banned",
             "stations",
             "force_codes",
             "websocket",
             "directory",
             "add_ws",
             "check_user_answer",
             "autologon_info",
             "webauth",
             "more_data",
             "classes",
             "comment"});
  TScenario s;
  if (root.contains("version")) s.Version = Text(root["version"], "version");
  if (root.contains("lock_status")) s.LockStatus = Text(root["lock_status"], "lock_status");
  if (root.contains("settings")) s.Settings = ParseSettings(root["settings"], "settings");
  if (root.contains("settings_update_time")) {
    s.SettingsUpdateTime = ScalarText(root["settings_update_time"], "settings_update_time");
  }
  if (root.contains("sl_settings")) s.SlSettings = ParseSettings(root["sl_settings"], "sl_settings");
  if (root.contains("sl_settings_update_time")) {
    s.SlSettingsUpdateTime = ScalarText(root["sl_settings_update_time"], "sl_settings_update_time");
  }
  if (root.contains("apps")) s.Apps = ParseApps(root["apps"]);
  if (root.contains("applications")) s.Applications = ParseTemplates(root["applications"], "applications", true);
  // emplace() before the loop makes an empty list engaged, so "lock_states": [] differs from
  // leaving the key out. Missing hostname or lock_status stays an empty string.
  if (root.contains("lock_states")) {
    const Json& list = root["lock_states"];
    if (!list.is_array()) Fail("lock_states", "must be a list");
    s.LockStates.emplace();
    for (std::size_t i = 0; i < list.size(); ++i) {
      const std::string at = fmt::format("lock_states[{}]", i);
      CheckKeys(list[i], at, {"hostname", "lock_status"});
      TLockStateEntry e;
      if (list[i].contains("hostname")) e.Hostname = Text(list[i]["hostname"], at + ".hostname");
      if (list[i].contains("lock_status")) e.LockStatus = Text(list[i]["lock_status"], at + ".lock_status");
      s.LockStates->push_back(std::move(e));
    }
  }
  // Same engaged-even-when-empty rule as lock_states; session_id stays nullopt when absent.
  if (root.contains("app_ctrl_states")) {
    const Json& list = root["app_ctrl_states"];
    if (!list.is_array()) Fail("app_ctrl_states", "must be a list");
    s.AppCtrlStates.emplace();
    for (std::size_t i = 0; i < list.size(); ++i) {
      const std::string at = fmt::format("app_ctrl_states[{}]", i);
      CheckKeys(list[i], at, {"hostname", "session_id", "restrict"});
      TAppCtrlStateEntry e;
      if (list[i].contains("hostname")) e.Hostname = Text(list[i]["hostname"], at + ".hostname");
      if (list[i].contains("session_id")) e.SessionId = Integer(list[i]["session_id"], at + ".session_id");
      if (list[i].contains("restrict")) e.Restrict = ParseIds(list[i]["restrict"], at + ".restrict");
      s.AppCtrlStates->push_back(std::move(e));
    }
  }
  // Checked as XML here, so a broken fragment stops the load instead of reaching a station inside
  // a control state.
  if (root.contains("extra_control_state")) {
    s.ExtraControlState = Text(root["extra_control_state"], "extra_control_state");
    CheckFragment(s.ExtraControlState, "extra_control_state");
  }
  if (root.contains("banner_files")) {
    const Json& files = root["banner_files"];
    if (!files.is_object()) Fail("banner_files", "must be an object of banner id -> file path");
    for (const auto& [id, value] : files.items()) s.BannerFiles[id] = Text(value, "banner_files." + id);
  }
  if (root.contains("update_files")) {
    const Json& files = root["update_files"];
    if (!files.is_object()) Fail("update_files", "must be an object of installer name -> file path");
    for (const auto& [name, value] : files.items()) s.UpdateFiles[name] = Text(value, "update_files." + name);
  }
  if (root.contains("use_nochange")) s.UseNoChange = Flag(root["use_nochange"], "use_nochange");
  if (root.contains("acknowledge_events")) s.AcknowledgeEvents = Flag(root["acknowledge_events"], "acknowledge_events");
  if (root.contains("accept_unknown_stations")) {
    s.AcceptUnknownStations = Flag(root["accept_unknown_stations"], "accept_unknown_stations");
  }
  if (root.contains("banned")) {
    const Json& list = root["banned"];
    if (!list.is_array()) Fail("banned", "must be a list of station names");
    for (std::size_t i = 0; i < list.size(); ++i) {
      s.Banned.push_back(UpperCase(Text(list[i], fmt::format("banned[{}]", i))));
    }
  }
  if (root.contains("stations")) ParseStations(root["stations"], s);
  // A code is an integer from 0 to 255 or a string ParseCode accepts: 241 passes, while 256, -1,
  // true or a ParseCode failure leave `code` empty and reach Fail.
  if (root.contains("force_codes")) {
    const Json& codes = root["force_codes"];
    const auto& kinds = ForceCodeKinds();
    CheckKeys(codes, "force_codes", std::set<std::string>(kinds.begin(), kinds.end()));
    for (const auto& [kind, value] : codes.items()) {
      std::optional<std::uint8_t> code;
      if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        if (v >= 0 && v <= 255) code = static_cast<std::uint8_t>(v);
      } else if (value.is_string()) {
        code = ParseCode(value.get<std::string>());
      }
      if (!code) Fail("force_codes." + kind, "must be a byte such as \"0xF1\" or 241");
      s.ForceCodes[kind] = *code;
    }
  }
  if (root.contains("websocket")) ParseWebsocket(root["websocket"], s);
  if (root.contains("directory")) {
    const Json& dir = root["directory"];
    CheckKeys(dir, "directory", {"rooms", "images", "models"});
    if (dir.contains("rooms")) s.Rooms = ParseDirectoryList(dir["rooms"], "directory.rooms");
    if (dir.contains("images")) s.Images = ParseDirectoryList(dir["images"], "directory.images");
    if (dir.contains("models")) s.Models = ParseDirectoryList(dir["models"], "directory.models");
  }
  // Only "success" or "failure" are accepted; without "result" AddWsSuccess keeps its default of
  // true.
  if (root.contains("add_ws")) {
    const Json& add = root["add_ws"];
    CheckKeys(add, "add_ws", {"result", "error"});
    if (add.contains("result")) {
      const std::string result = Text(add["result"], "add_ws.result");
      if (result != "success" && result != "failure") Fail("add_ws.result", "must be \"success\" or \"failure\"");
      s.AddWsSuccess = result == "success";
    }
    if (add.contains("error")) s.AddWsError = Text(add["error"], "add_ws.error");
  }
  if (root.contains("check_user_answer")) {
    s.CheckUserAnswer = Text(root["check_user_answer"], "check_user_answer");
  }
  if (root.contains("autologon_info")) s.AutologonInfo = Text(root["autologon_info"], "autologon_info");
  if (root.contains("webauth")) s.Webauth = ParseWebauth(root["webauth"]);
  if (root.contains("more_data")) s.MoreData = ParseMoreData(root["more_data"]);
  if (root.contains("classes")) s.Classes = ParseClasses(root["classes"]);
  return s;
}

// Starts with a default scenario so Current has something to return before any file is read, and
// forever when the path is empty.
TScenarioSource::TScenarioSource(std::string path)
    : FPath(std::move(path)), FScenario(std::make_shared<const TScenario>()) {}

// On the first call FRead is false, so Current always parses the file and any read or parse
// failure surfaces here. With an empty path `error` stays empty and nothing is raised.
void TScenarioSource::Load() {
  std::string error;
  Current(&error);
  if (!error.empty()) throw EScenarioError(error);
}

// The lock covers the read and the parse, so two requests never parse the same change twice or
// update FText and FScenario out of step.
std::shared_ptr<const TScenario> TScenarioSource::Current(std::string* reloadError, bool* reloaded) {
  std::lock_guard lock(FLock);
  if (FPath.empty()) return FScenario;
  std::ifstream in(FPath, std::ios::binary);
  std::string text;
  if (in) {
    std::ostringstream buffer;
    buffer << in.rdbuf();
    text = buffer.str();
  }
  // A file being rewritten may be seen empty or half written for a moment; the
  // next request sees the finished file, and the failure is reported only once.
  if (FRead && text == FText) return FScenario;
  // FText is recorded before parsing, so a file that fails keeps failing silently until its bytes
  // change; that makes the error reported once per change.
  FRead = true;
  FText = text;
  try {
    if (!in) throw EScenarioError("cannot read " + FPath);
    // The size is checked after the whole file was read, so an oversized file is still read in
    // full once per change before being refused.
    if (text.size() > kMaxScenarioSize) throw EScenarioError("the scenario file is larger than 1 MiB");
    FScenario = std::make_shared<const TScenario>(ParseScenario(text));
    // `reloaded` is set only on success; on failure FScenario still holds the previous scenario,
    // which is what the caller gets back.
    if (reloaded) *reloaded = true;
  } catch (const EScenarioError& e) {
    if (reloadError) *reloadError = e.what();
  }
  return FScenario;
}

}  // namespace kestrum::labsim
