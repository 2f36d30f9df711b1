/*
 * Turns exchange-log entries into console lines of the form "<clock time> <station> <text>",
 * choosing the text by the entry's "kind". Kinds not handled give nullopt. For state exchanges,
 * TConsoleReport keeps each station's last packet, split into named parts keyed by the upper-cased
 * station name. It names the parts that differ from the previous packet. An accepted registration
 * forgets the stored parts, so the station's next state line reads "first report". Entries are
 * read leniently: a missing key reads as empty text, and XML that does not load gives "?" or "no
 * answer" in place of the value.
 */
#include "tools/labsim/console_report.h"

#include <fmt/format.h>

#include <pugixml.hpp>
#include <sstream>

#include "common/xml_input.h"
#include "tools/labsim/wire.h"

namespace kestrum::labsim {

namespace {

// A missing key gives "". Non-string values are dumped as JSON text, so a numeric answer_code 101
// still compares equal to "101".
std::string Text(const TLogEntry& entry, const char* key) {
  const auto it = entry.find(key);
  if (it == entry.end()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// "10:00:05" of "2024-05-01T10:00:05.123Z".
std::string ClockTime(const TLogEntry& entry) {
  // A time shorter than 19 characters is shown whole rather than cut.
  const std::string time = Text(entry, "time");
  return time.size() >= 19 ? time.substr(11, 8) : time;
}

// Raw printing adds no indentation, so two parts compare equal exactly when their printed subtrees
// match character for character.
std::string NodeText(const pugi::xml_node& node) {
  std::ostringstream out;
  node.print(out, "", pugi::format_raw);
  return out.str();
}

// Who is logged on, as the packet says: the user list carries the names of
// newer versions, the login state itself those of older ones.
std::string UserOf(const pugi::xml_node& packet) {
  // The name is taken from login_state's user_name, then from the users entry with the same id,
  // then "user #<id>". For example, user_id 7 with no name anywhere gives "user #7". A domain is
  // prefixed as "LAB\ann".
  const auto login = packet.child("active_state").child("login_state");
  if (std::string_view(login.attribute("state").value()) != "logon") return "no user";
  std::string name = login.child_value("user_name");
  const std::string id = login.attribute("user_id").value();
  if (name.empty()) {
    for (auto user : packet.child("users").children("user")) {
      // If several users share the id, the last one wins.
      if (id == user.attribute("id").value()) name = user.child_value("user_name");
    }
  }
  if (name.empty()) return "user #" + id;
  const std::string domain = login.child_value("domain_name");
  return "user " + (domain.empty() ? name : domain + "\\" + name);
}

// "state: locked", "lock locked, settings" of a full state answer.
std::string AnswerSummary(const TLogEntry& entry) {
  // An answer_code means the exchange ended with a code, and the error is shown with it when
  // present. Otherwise the answer is read as a full state and its lock_status is reported.
  const std::string code = Text(entry, "answer_code");
  if (!code.empty()) {
    const std::string error = Text(entry, "error");
    return error.empty() ? code : code + " (" + error + ")";
  }
  pugi::xml_document doc;
  if (!LoadOutsideXml(doc, Text(entry, "answer"))) return "no answer";
  const auto state = doc.document_element().child("control_state");
  std::string summary = fmt::format("full state: lock {}", state.child_value("lock_status"));
  // A missing settings_sent reads as false.
  if (entry.value("settings_sent", false)) summary += ", settings";
  return summary;
}

}  // namespace

std::optional<std::string> TConsoleReport::Line(const TLogEntry& entry) {
  const std::string kind = Text(entry, "kind");
  const std::string station = Text(entry, "station");
  const std::string time = ClockTime(entry);
  const std::string error = Text(entry, "error");
  auto line = [&](const std::string& text) { return fmt::format("{} {} {}", time, station, text); };

  if (kind == "register") {
    // A refused registration returns before the erase, so the station keeps its stored parts.
    if (entry.contains("answer_code")) {
      return line(fmt::format("registration refused: {}{}", Text(entry, "answer_code"),
                              error.empty() ? "" : " (" + error + ")"));
    }
    FLastReport.erase(UpperCase(station));
    std::string port = "?";
    const std::string target = Text(entry, "target");
    // Without a '?', find gives npos and npos + 1 wraps to 0, so the whole target is read as the
    // query.
    if (const auto params = ParseQuery(target.substr(target.find('?') + 1))) {
      port = ParamValue(*params, "guard_port").value_or("?");
    }
    pugi::xml_document doc;
    std::string lock;
    if (LoadOutsideXml(doc, Text(entry, "answer"))) {
      lock = doc.document_element().child("control_state").child_value("lock_status");
    }
    return line(fmt::format("registered; command port {}; server lock {}", port, lock.empty() ? "?" : lock));
  }
  if (kind == "state" || kind == "ws_packet" || kind == "ws_nochange") return StateLine(entry, station);
  if (kind == "turning_off" || kind == "ws_turning_off") return line("is turning off");
  if (kind == "ws_upgrade") {
    // 101 is the HTTP status of a completed protocol switch; any other code is shown as a refusal.
    if (Text(entry, "answer_code") == "101") return line("opened its websocket channel");
    return line(fmt::format("websocket refused: {} ({})", Text(entry, "answer_code"), error));
  }
  if (kind == "ws_closed") return line("websocket closed" + (error.empty() ? "" : ": " + error));
  if (kind == "command") {
    const std::string what = fmt::format("command \"{}\" ({})", Text(entry, "name"), Text(entry, "transport"));
    if (!error.empty()) return line(what + " failed: " + error);
    if (Text(entry, "answer_code") == "none") return line(what + ": no answer in time");
    const std::string answer = Text(entry, "answer");
    if (answer.empty()) return line(what + ": empty answer");
    pugi::xml_document doc;
    std::string result;
    // Only a non-empty "result" child of the answer's root element is appended.
    if (LoadOutsideXml(doc, answer)) result = doc.document_element().child_value("result");
    return line(fmt::format("{}: answered {} characters{}", what, answer.size(),
                            result.empty() ? "" : ", result " + result));
  }
  return std::nullopt;
}

// A state line compares the request packet with the station's stored parts, and then stores the
// new parts. An entry without a loadable request only reports its error or code, and leaves the
// stored parts untouched.
std::string TConsoleReport::StateLine(const TLogEntry& entry, const std::string& station) {
  const std::string transport = Text(entry, "transport");
  const std::string head = fmt::format("{} {} state ({})", ClockTime(entry), station, transport);
  const std::string answer = AnswerSummary(entry);
  pugi::xml_document doc;
  if (!entry.contains("request") || !LoadOutsideXml(doc, Text(entry, "request"))) {
    // A websocket no-change message, or a packet that did not decrypt.
    const std::string error = Text(entry, "error");
    // An entry with a "code" key and no error is reported as "no change". Otherwise the error (or
    // "no packet") and the answer code are shown.
    if (entry.contains("code") && error.empty()) return fmt::format("{}: no change reported -> {}", head, answer);
    const std::string code = Text(entry, "answer_code");
    return fmt::format("{}: {} -> {}", head, error.empty() ? "no packet" : error, code.empty() ? "no answer" : code);
  }
  const auto packet = doc.document_element();
  std::map<std::string, std::string> report;
  // Each active_state child becomes one part; a repeated name keeps the last one. listener_port is
  // skipped, so a new listener port alone never reads as a change.
  for (auto child : packet.child("active_state").children()) {
    if (std::string_view(child.name()) != "listener_port") report[child.name()] = NodeText(child);
  }
  report["users"] = NodeText(packet.child("users"));
  std::string changed;
  // operator[] inserts an empty map the first time, which is how "first report" is detected.
  // "users" is always stored, so the map is never empty after the first packet.
  auto& last = FLastReport[UpperCase(station)];
  if (last.empty()) {
    changed = "first report";
  } else {
    // For example, if lock_status differs, users matches, and login_state exists only in the old
    // parts, the result is "changed: lock_status, login_state". Changed and new parts come first,
    // then parts that disappeared.
    for (const auto& [name, text] : report) {
      const auto it = last.find(name);
      if (it == last.end() || it->second != text) changed += (changed.empty() ? "" : ", ") + name;
    }
    for (const auto& [name, text] : last) {
      if (!report.count(name)) changed += (changed.empty() ? "" : ", ") + name;
    }
    changed = changed.empty() ? "nothing changed" : "changed: " + changed;
  }
  // Events are counted after the parts are stored, so events never count as a change.
  last = std::move(report);
  const auto events = packet.child("events");
  const auto eventCount = std::distance(events.children("event").begin(), events.children("event").end());
  if (eventCount > 0) changed += fmt::format("; {} event{}", eventCount, eventCount == 1 ? "" : "s");
  const std::string lock = packet.child("active_state").child_value("lock_status");
  return fmt::format("{}: {}, lock {}; {} -> {}", head, UserOf(packet), lock.empty() ? "?" : lock, changed, answer);
}

}  // namespace kestrum::labsim
