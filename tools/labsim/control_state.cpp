/*
 * Builds the XML texts labsim answers stations with, all from a TScenario and the station's
 * hostname. These are the state answer, the settings alone, a state fingerprint, the station card,
 * the directory of rooms, images and models, and BuildAddWsAnswer's success or failure. The state
 * answer and the fingerprint share AddControlState. The fingerprint passes no parts, so it leaves
 * out the id, nochange, the password and the event handshake, always includes settings, and takes
 * the update times from the scenario. Every document is written raw and without a declaration.
 * RedactSecrets masks communicate_password in any XML text.
 */
#include "tools/labsim/control_state.h"

#include <pugixml.hpp>
#include <sstream>

namespace kestrum::labsim {

namespace {

std::string ToText(const pugi::xml_node& node) {
  std::ostringstream out;
  node.print(out, "", pugi::format_raw);
  return out.str();
}

// No whitespace and no declaration are written, so equal documents give equal texts.
std::string DocumentText(const pugi::xml_document& doc) {
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw | pugi::format_no_declaration);
  return out.str();
}

// The view is copied into a std::string because pugixml needs a null-terminated string.
void AddText(pugi::xml_node parent, const char* name, std::string_view text) {
  parent.append_child(name).text().set(std::string(text).c_str());
}

void AddSettingEntries(pugi::xml_node parent, const std::vector<TSettingEntry>& entries) {
  for (const auto& e : entries) {
    auto node = parent.append_child(e.Name.c_str());
    for (const auto& [name, value] : e.Attributes) node.append_attribute(name.c_str()).set_value(value.c_str());
    // An empty Text leaves the element empty, as in <name/>.
    if (!e.Text.empty()) node.text().set(e.Text.c_str());
  }
}

// More than one alternative, or AsAppChildren, writes each alternative as an <app> child. A single
// alternative otherwise goes straight into the element, and none writes only the id. The restrict
// attribute ("yes" or "no") is written only when withRestrict is set, which the applications list
// does and app_cache does not.
void AddTemplate(pugi::xml_node parent, const char* name, const TAppTemplate& t, bool withRestrict) {
  auto node = parent.append_child(name);
  node.append_attribute("id").set_value(t.Id);
  if (withRestrict) node.append_attribute("restrict").set_value(t.Restrict ? "yes" : "no");
  auto addAlternative = [](pugi::xml_node at, const TAppAlternative& a) {
    AddText(at, "path", a.Path);
    AddText(at, "company", a.Company);
    AddText(at, "version", a.Version);
    AddText(at, "name", a.Name);
  };
  if (t.AsAppChildren || t.Alternatives.size() > 1) {
    for (const auto& a : t.Alternatives) addAlternative(node.append_child("app"), a);
  } else if (!t.Alternatives.empty()) {
    addAlternative(node, t.Alternatives.front());
  }
}

void AddIds(pugi::xml_node parent, const std::vector<std::int32_t>& ids) {
  // Each id is written as decimal text.
  for (auto id : ids) parent.append_child("id").text().set(id);
}

void AddSettings(pugi::xml_node controlState, const TScenario& scenario, std::string_view hostname,
                 const std::string* password) {
  auto settings = controlState.append_child("settings");
  AddSettingEntries(settings, scenario.SettingsFor(hostname));
  // Only BuildStateAnswer passes a password; SettingsText and the fingerprint pass null.
  if (password) AddText(settings, "communicate_password", *password);
}

// The control state's sections in the order in which the station applies them.
// Without `parts` the fingerprint form: settings always, nothing that varies.
void AddControlState(pugi::xml_node root, const TScenario& scenario, std::string_view hostname,
                     const TAnswerParts* parts) {
  auto cs = root.append_child("control_state");
  AddText(cs, "lock_status", scenario.LockStatusFor(hostname));
  if (parts && parts->NoChange) cs.append_child("nochange").text().set(*parts->NoChange);
  // Without parts this is always true; with parts, IncludeSettings decides whether settings and
  // sl_settings are sent.
  const bool withSettings = !parts || parts->IncludeSettings;
  if (withSettings) AddSettings(cs, scenario, hostname, parts ? &parts->CommunicatePassword : nullptr);
  if (withSettings && scenario.SlSettings) AddSettingEntries(cs.append_child("sl_settings"), *scenario.SlSettings);
  // settings_update_time is always written, even as empty text when the fingerprint form finds no
  // time in the scenario.
  AddText(cs, "settings_update_time", parts ? parts->SettingsUpdateTime : scenario.SettingsUpdateTime.value_or(""));
  // This depends only on the scenario having sl_settings, so the time is sent even when the
  // settings are left out.
  if (scenario.SlSettings) {
    AddText(cs, "sl_settings_update_time",
            parts ? parts->SlSettingsUpdateTime : scenario.SlSettingsUpdateTime.value_or(""));
  }
  if (parts && parts->EventHandshake) {
    // The cast selects pugixml's long long overload for whatever type EventHandshake holds.
    cs.append_child("event_handshake").append_child("last").text().set(static_cast<long long>(*parts->EventHandshake));
  }
  if (scenario.Apps) {
    auto apps = cs.append_child("apps");
    if (scenario.Apps->AppCache) {
      auto cache = apps.append_child("app_cache");
      cache.append_attribute("modifytime").set_value(scenario.Apps->ModifyTime.c_str());
      for (const auto& t : *scenario.Apps->AppCache) AddTemplate(cache, "application", t, false);
    }
    if (scenario.Apps->Restrict) AddIds(apps.append_child("restrict"), *scenario.Apps->Restrict);
  }
  if (scenario.Applications) {
    auto list = cs.append_child("applications");
    for (const auto& t : *scenario.Applications) AddTemplate(list, "application", t, true);
  }
  if (scenario.AppCtrlStates) {
    auto list = cs.append_child("app_ctrl_states");
    for (const auto& e : *scenario.AppCtrlStates) {
      auto node = list.append_child("app_ctrl_state");
      node.append_attribute("hostname").set_value(e.Hostname.c_str());
      if (e.SessionId) node.append_attribute("session_id").set_value(*e.SessionId);
      AddIds(node.append_child("restrict"), e.Restrict);
    }
  }
  if (scenario.LockStates) {
    auto list = cs.append_child("lock_states");
    for (const auto& e : *scenario.LockStates) {
      auto node = list.append_child("lock_state");
      node.append_attribute("hostname").set_value(e.Hostname.c_str());
      node.text().set(e.LockStatus.c_str());
    }
  }
  if (!scenario.ExtraControlState.empty()) {
    pugi::xml_document extra;
    const auto& xml = scenario.ExtraControlState;
    // Parsing as a fragment allows several top-level elements. Text that fails to parse adds
    // nothing and reports nothing.
    if (extra.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_fragment)) {
      for (auto child : extra.children()) cs.append_copy(child);
    }
  }
}

pugi::xml_node ResponseRoot(pugi::xml_document& doc, const TScenario& scenario, std::string_view id) {
  auto root = doc.append_child("response");
  // The fingerprint and the station card pass an empty id, so their root has no id attribute.
  if (!id.empty()) root.append_attribute("id").set_value(std::string(id).c_str());
  root.append_attribute("version").set_value(scenario.Version.c_str());
  return root;
}

std::string SettingValue(const TScenario& scenario, std::string_view hostname, std::string_view name) {
  for (const auto& e : scenario.SettingsFor(hostname)) {
    // The first entry with the name wins. An empty result stands both for "no such setting" and
    // for an empty value.
    if (e.Name == name) return e.Text;
  }
  return "";
}

void AddDirectoryList(pugi::xml_node parent, const char* listName, const char* itemName,
                      const std::vector<TDirectoryEntry>& entries) {
  auto list = parent.append_child(listName);
  for (const auto& e : entries) {
    auto node = list.append_child(itemName);
    node.append_attribute("id").set_value(e.Id.c_str());
    if (e.DepartmentId) node.append_attribute("d_id").set_value(*e.DepartmentId);
    AddText(node, "name", e.Name);
  }
}

}  // namespace

std::string BuildStateAnswer(const TScenario& scenario, std::string_view hostname, const TAnswerParts& parts) {
  pugi::xml_document doc;
  AddControlState(ResponseRoot(doc, scenario, parts.Id), scenario, hostname, &parts);
  return DocumentText(doc);
}

std::string SettingsText(const TScenario& scenario, std::string_view hostname) {
  pugi::xml_document doc;
  AddSettings(doc, scenario, hostname, nullptr);
  // AddSettings appended <settings> directly to the document, so its first child is that element.
  return ToText(doc.first_child());
}

std::string StateFingerprint(const TScenario& scenario, std::string_view hostname) {
  pugi::xml_document doc;
  AddControlState(ResponseRoot(doc, scenario, ""), scenario, hostname, nullptr);
  return DocumentText(doc);
}

std::string BuildStationCard(const TScenario& scenario, std::string_view hostname, std::string_view clientIp,
                             std::string_view placedRoom) {
  pugi::xml_document doc;
  auto settings = ResponseRoot(doc, scenario, "").append_child("control_state").append_child("settings");
  // Precedence runs from the scenario's setting, to placedRoom, to "Lab". A station with no
  // room_name setting and an empty placedRoom gets "Lab", and a missing workstation_name gets the
  // hostname.
  std::string room = SettingValue(scenario, hostname, "room_name");
  std::string name = SettingValue(scenario, hostname, "workstation_name");
  if (room.empty()) room = placedRoom;
  AddText(settings, "room_name", room.empty() ? "Lab" : room);
  AddText(settings, "workstation_name", name.empty() ? std::string(hostname) : name);
  AddText(settings, "client_ip_for_server", clientIp);
  return DocumentText(doc);
}

std::string BuildDirectory(const TScenario& scenario) {
  pugi::xml_document doc;
  auto root = doc.append_child("response");
  AddText(root, "result", "success");
  auto dir = root.append_child("station_directory");
  AddDirectoryList(dir, "rooms", "room", scenario.Rooms);
  AddDirectoryList(dir, "images", "image", scenario.Images);
  AddDirectoryList(dir, "models", "model", scenario.Models);
  return DocumentText(doc);
}

std::string BuildAddWsAnswer(const TScenario& scenario, std::string_view refusal) {
  pugi::xml_document doc;
  auto root = doc.append_child("response");
  // A refusal always fails and its text replaces AddWsError. For example, AddWsSuccess with
  // refusal "busy" gives failure with error "busy". A scenario failure with an empty AddWsError
  // gives no error element.
  const bool success = scenario.AddWsSuccess && refusal.empty();
  AddText(root, "result", success ? "success" : "failure");
  const std::string error = refusal.empty() ? scenario.AddWsError : std::string(refusal);
  if (!success && !error.empty()) AddText(root, "error", error);
  return DocumentText(doc);
}

// This is a text search, not an XML parse. Each password's content becomes "***", so
// "<communicate_password>abc</communicate_password>" comes out as
// "<communicate_password>***</communicate_password>". An open tag without a close has everything
// after it replaced.
std::string RedactSecrets(std::string_view xml) {
  static constexpr std::string_view kOpen = "<communicate_password>";
  static constexpr std::string_view kClose = "</communicate_password>";
  std::string out(xml);
  std::size_t at = 0;
  while ((at = out.find(kOpen, at)) != std::string::npos) {
    const std::size_t start = at + kOpen.size();
    const std::size_t end = out.find(kClose, start);
    if (end == std::string::npos) {
      out.erase(start);
      out += "***";
      break;
    }
    out.replace(start, end - start, "***");
    // The search resumes after the three inserted stars.
    at = start + 3;
  }
  return out;
}

}  // namespace kestrum::labsim
