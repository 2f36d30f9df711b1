/*
 * Parses a station packet as XML and checks its structure against the protocol rules for the
 * expected server version and transport. It collects readable violations instead of stopping at
 * the first one. InspectPacket reads the root name, id and command name, then sends i_am_alive
 * packets through CheckAlive, which walks CheckOrder, CheckActiveState, CheckUsers, CheckEvents
 * and CheckLoginState, all appending to one TPacketInfo. Along the way it records the listener
 * port, lock status, settings time and event ids. Last, it drops the id and client_time and prints
 * the rest on one line, so packets that differ only in those compare equal.
 */
#include "tools/labsim/packet_check.h"

#include <fmt/format.h>

#include <algorithm>
#include <pugixml.hpp>
#include <sstream>

#include "common/utils.h"
#include "common/xml_input.h"
#include "tools/labsim/wire.h"

namespace kestrum::labsim {

namespace {

using TViolations = std::vector<std::string>;

bool IsOneOf(std::string_view text, std::initializer_list<std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), text) != allowed.end();
}

bool IsBooleanText(std::string_view text) { return text == "true" || text == "false"; }

bool IsFourPartVersion(std::string_view text) {
  int dots = 0;
  bool digit = false;
  for (char c : text) {
    if (c == '.') {
      if (!digit) return false;
      ++dots;
      digit = false;
    } else if (c >= '0' && c <= '9') {
      digit = true;
    } else {
      return false;
    }
  }
  return dots == 3 && digit;
}

// The children's names must follow `order` (each at most once unless `repeat`),
// and every name of `required` must be there.
void CheckOrder(const pugi::xml_node& parent, const std::vector<std::string_view>& order,
                const std::vector<std::string_view>& required, std::string_view where, TViolations& v) {
  // pos is the index just after the last matched name, so each name may appear once and only after
  // the earlier ones; with order a,b,c the children a,c,b match a and c, then report b as out of
  // order.
  std::size_t pos = 0;
  for (auto child : parent.children()) {
    // Text, comment and other non-element nodes are ignored.
    if (child.type() != pugi::node_element) continue;
    const std::string_view name = child.name();
    const auto it = std::find(order.begin() + static_cast<std::ptrdiff_t>(pos), order.end(), name);
    if (it == order.end()) {
      const bool known = std::find(order.begin(), order.end(), name) != order.end();
      v.push_back(known ? fmt::format("{}: \"{}\" is out of order or repeated", where, name)
                        : fmt::format("{}: unexpected element \"{}\"", where, name));
      continue;
    }
    pos = static_cast<std::size_t>(it - order.begin()) + 1;
  }
  for (auto name : required) {
    // parent.child finds a name anywhere among the children, so an element reported out of order
    // still counts as present.
    if (!parent.child(std::string(name).c_str())) v.push_back(fmt::format("{}: \"{}\" is missing", where, name));
  }
}

void CheckLoginState(const pugi::xml_node& node, std::string_view version, std::string_view where, TViolations& v,
                     bool inEvent) {
  const std::string state = node.attribute("state").value();
  // Any state other than logon is then treated as a logoff for the checks below.
  if (!IsOneOf(state, {"logon", "logoff"})) v.push_back(fmt::format("{}: state \"{}\"", where, state));
  const bool logon = state == "logon";
  // An event always names its user; the packet's own login state only at a logon.
  if ((inEvent || logon) && !TryStrToInt(node.attribute("user_id").value())) {
    v.push_back(fmt::format("{}: user_id is missing or not a number", where));
  }
  const bool details = static_cast<bool>(node.child("user_name"));
  // From version 2.5 a user-details element child is reported; below it, details are required
  // wherever user_id is.
  if (VersionAtLeast(version, "2.5")) {
    if (node.first_child().type() == pugi::node_element) {
      v.push_back(fmt::format("{}: user details sent to a server of version {}", where, version));
    }
  } else if ((inEvent || logon) && !details) {
    v.push_back(fmt::format("{}: user details missing for a server of version {}", where, version));
  } else if (details) {
    CheckOrder(node, {"user_name", "full_name", "domain_name", "isadmin"},
               {"user_name", "full_name", "domain_name", "isadmin"}, where, v);
    if (!IsBooleanText(node.child_value("isadmin"))) v.push_back(fmt::format("{}: isadmin is not true/false", where));
  }
}

void CheckActiveState(const pugi::xml_node& as, std::string_view version, TPacketInfo& info) {
  auto& v = info.Violations;
  std::vector<std::string_view> required{"os_ver",
                                         "lock_status",
                                         "settings_update_time",
                                         "sl_settings_update_time",
                                         "banner_update_time",
                                         "app_cache_update_time",
                                         "applications_state"};
  const bool v22 = VersionAtLeast(version, "2.2");
  // From version 2.2, login_state becomes required; listener_port and logging_level are optional
  // in every version.
  if (v22) required.push_back("login_state");
  CheckOrder(
      as,
      {"listener_port", "logging_level", "os_ver", "lock_status", "settings_update_time", "sl_settings_update_time",
       "banner_update_time", "app_cache_update_time", "login_state", "applications_state"},
      required, "active_state", v);
  if (auto port = as.child("listener_port")) {
    const auto p = TryStrToInt(port.text().get());
    if (!p || *p < 1 || *p > 65535) {
      v.push_back("active_state: listener_port is not a port number");
    } else {
      // Only a port within 1..65535 is recorded in ListenerPort.
      info.ListenerPort = *p;
    }
  }
  if (auto level = as.child("logging_level")) {
    const auto l = TryStrToInt(level.text().get());
    if (!l || *l < -1 || *l > 6) v.push_back("active_state: logging_level is not in -1..6");
  }
  if (auto os = as.child("os_ver")) {
    for (const char* flag : {"is64bit", "ms"}) {
      if (!IsBooleanText(os.attribute(flag).value())) {
        v.push_back(fmt::format("active_state: os_ver attribute {} is not true/false", flag));
      }
    }
    if (!IsOneOf(os.attribute("vdi").value(), {"horizon", "citrix", "none"})) {
      v.push_back("active_state: os_ver attribute vdi is not horizon/citrix/none");
    }
  }
  // Recorded even when absent, which leaves it empty, but validated only when the element exists.
  info.LockStatus = as.child_value("lock_status");
  if (as.child("lock_status") && !IsOneOf(info.LockStatus, {"locked", "halflocked", "unlocked"})) {
    v.push_back(fmt::format("active_state: lock_status \"{}\"", info.LockStatus));
  }
  if (auto sut = as.child("settings_update_time")) info.SettingsUpdateTime = sut.text().get();
  if (auto login = as.child("login_state")) {
    // A login_state sent below 2.2 is reported and still checked in full.
    if (!v22) v.push_back(fmt::format("active_state: login_state sent to a server of version {}", version));
    CheckLoginState(login, version, "active_state/login_state", v, false);
  }
  // A missing applications_state gives an empty child range, so the loop does nothing.
  for (auto app : as.child("applications_state").children()) {
    const std::string at = "active_state/applications_state";
    if (std::string_view(app.name()) != "application_state") {
      v.push_back(fmt::format("{}: unexpected element \"{}\"", at, app.name()));
      continue;
    }
    const std::string id = app.attribute("id").value();
    if (!TryStrToInt(id)) v.push_back(fmt::format("{}: id \"{}\" is not a number", at, id));
    if (std::string_view(app.attribute("restrict").value()) != "no") v.push_back(at + ": restrict is not \"no\"");
    // The attribute must equal the id text exactly, for example id "12" with modifytime "12".
    if (app.attribute("modifytime").value() != id) v.push_back(at + ": modifytime differs from the id");
  }
}

void CheckEvents(const pugi::xml_node& events, std::string_view version, TPacketInfo& info) {
  auto& v = info.Violations;
  for (auto ev : events.children()) {
    if (std::string_view(ev.name()) != "event") {
      v.push_back(fmt::format("events: unexpected element \"{}\"", ev.name()));
      continue;
    }
    const auto id = TryStrToInt(ev.attribute("id").value());
    if (!id || *id < 1) {
      v.push_back(fmt::format("events: id \"{}\" is not a positive number", ev.attribute("id").value()));
      continue;
    }
    // Ids must rise strictly; with 3, 5, 4 the last gives "id 4 does not follow 5", and it is
    // still appended, so the next id is compared with 4.
    if (!info.EventIds.empty() && *id <= info.EventIds.back()) {
      v.push_back(fmt::format("events: id {} does not follow {}", *id, info.EventIds.back()));
    }
    info.EventIds.push_back(*id);
    const std::string at = fmt::format("event {}", *id);
    if (!IsClientTime(ev.attribute("client_time").value())) v.push_back(at + ": client_time is not a time");
    // The first element child is the event body; an event without one is reported as the unknown
    // event "".
    auto body = ev.first_child();
    while (body && body.type() != pugi::node_element) body = body.next_sibling();
    const std::string_view kind = body ? body.name() : "";
    if (kind == "login_state") {
      CheckLoginState(body, version, at + "/login_state", v, true);
    } else if (kind == "app_start" || kind == "app_stop") {
      if (!TryStrToInt(body.attribute("id").value())) v.push_back(fmt::format("{}/{}: id is not a number", at, kind));
      // From version 2.5, app start and stop events must also name a numeric user_id.
      if (VersionAtLeast(version, "2.5") && !TryStrToInt(body.attribute("user_id").value())) {
        v.push_back(fmt::format("{}/{}: user_id is missing", at, kind));
      }
    } else if (kind == "update") {
      if (!IsBooleanText(body.attribute("state").value())) v.push_back(at + "/update: state is not true/false");
    } else {
      v.push_back(fmt::format("{}: unknown event \"{}\"", at, kind));
    }
  }
}

void CheckUsers(const pugi::xml_node& users, TPacketInfo& info) {
  auto& v = info.Violations;
  // Ids must run 0, 1, 2 and so on; expected advances for each user element even when its id is
  // wrong, so ids 0, 2, 3 flag both the second and the third user.
  long expected = 0;
  for (auto user : users.children()) {
    const std::string at = fmt::format("users/user {}", expected);
    if (std::string_view(user.name()) != "user") {
      v.push_back(fmt::format("users: unexpected element \"{}\"", user.name()));
      continue;
    }
    const auto id = TryStrToInt(user.attribute("id").value());
    if (!id || *id != expected)
      v.push_back(fmt::format("{}: id \"{}\" out of sequence", at, user.attribute("id").value()));
    ++expected;
    // hostname is the only optional element of a user.
    CheckOrder(user, {"user_name", "full_name", "domain_name", "isadmin", "hostname"},
               {"user_name", "full_name", "domain_name", "isadmin"}, at, v);
  }
}

void CheckAlive(const pugi::xml_node& root, const TPacketExpectations& expect, TPacketInfo& info) {
  auto& v = info.Violations;
  const std::string& version = expect.Version;
  if (std::string_view(root.name()) != "command")
    v.push_back(fmt::format("root is \"{}\", not \"command\"", root.name()));
  if (!IsFourPartVersion(root.attribute("version").value())) {
    v.push_back(fmt::format("command: version \"{}\" is not four numbers", root.attribute("version").value()));
  }
  if (expect.Websocket) {
    // ParsePacketId accepts the id, and the comparison with its upper-case form rejects lower-case
    // hex digits.
    if (!ParsePacketId(info.Id) || UpperCase(info.Id) != info.Id) {
      v.push_back(fmt::format("command: id \"{}\" is not 32 upper-case hex digits", info.Id));
    }
  } else if (root.attribute("id")) {
    v.push_back("command: an id on a packet sent by HTTP");
  }
  const bool v22 = VersionAtLeast(version, "2.2");
  const bool v25 = VersionAtLeast(version, "2.5");
  std::vector<std::string_view> required{"name", "active_state"};
  if (v22) required.push_back("client_time");
  CheckOrder(root, {"name", "active_state", "users", "tcs", "events", "client_time"}, required, "command", v);
  if (auto as = root.child("active_state")) CheckActiveState(as, version, info);
  if (auto users = root.child("users")) {
    // Users sent below 2.5 are reported but still checked, as are events and client_time below
    // 2.2.
    if (!v25) v.push_back(fmt::format("command: users sent to a server of version {}", version));
    CheckUsers(users, info);
  }
  if (auto events = root.child("events")) {
    if (!v22) v.push_back(fmt::format("command: events sent to a server of version {}", version));
    CheckEvents(events, version, info);
  }
  if (auto time = root.child("client_time")) {
    if (!v22) v.push_back(fmt::format("command: client_time sent to a server of version {}", version));
    if (!IsClientTime(time.text().get())) v.push_back("command: client_time is not yyyy-mm-ddThh:nn:ss");
  }
}

}  // namespace

bool IsClientTime(std::string_view text) {
  // Each 'd' stands for one ASCII digit and every other character must match exactly; the numbers
  // are not range-checked, so 99 in the month place passes.
  static constexpr std::string_view kForm = "dddd-dd-ddTdd:dd:dd";
  if (text.size() != kForm.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (kForm[i] == 'd' ? !(text[i] >= '0' && text[i] <= '9') : text[i] != kForm[i]) return false;
  }
  return true;
}

std::optional<TPacketInfo> InspectPacket(std::string_view text, const TPacketExpectations& expect) {
  pugi::xml_document doc;
  // Returns nullopt when the text cannot be loaded as XML or has no root element.
  if (!LoadOutsideXml(doc, text) || !doc.document_element()) return std::nullopt;
  auto root = doc.document_element();
  TPacketInfo info;
  info.RootName = root.name();
  info.Id = root.attribute("id").value();
  if (auto name = root.child("name")) {
    info.Name = name.text().get();
  } else {
    // When the root has no name child, the name is read from a nested command element, and is
    // empty when that is missing too.
    info.Name = root.child("command").child_value("name");
  }
  if (info.Name == "i_am_alive") {
    CheckAlive(root, expect, info);
  } else if (info.Name == "i_am_turning_off" && std::string_view(root.name()) != "request") {
    info.Violations.push_back(fmt::format("i_am_turning_off: root is \"{}\", not \"request\"", root.name()));
  }
  // Removed only after the checks, which read both the id and client_time.
  root.remove_attribute("id");
  root.remove_child("client_time");
  std::ostringstream out;
  // Raw format prints with no indentation or line breaks, so Normalized is a single line of text.
  root.print(out, "", pugi::format_raw);
  info.Normalized = out.str();
  return info;
}

}  // namespace kestrum::labsim
