/*
 * Reads the administrator's ini-like text. ForEachLine cuts the text into lines, drops comments
 * and blanks, tracks the current section and hands each line to a visitor. ParseAuthorizeConfig
 * ignores sections, sets the TAuthorizeConfig field each known name selects, and records a problem
 * for every other line. ParseAutologonUser keeps the last UserName of the [Autologon] section and
 * accepts it only as a plain account name.
 */
#include "plugins/authorize/authorize_config.h"

#include <algorithm>
#include <cctype>

namespace kestrum::authorize {

namespace {

std::string_view TrimBlanks(std::string_view text) {
  // Including '\r' lets files with CRLF line endings parse like plain ones.
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char keeps bytes above 0x7F from reaching tolower as negative values.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::optional<bool> ParseBool(std::string_view value) {
  const std::string v = Lower(value);
  if (v == "true" || v == "yes" || v == "on" || v == "1") return true;
  if (v == "false" || v == "no" || v == "off" || v == "0") return false;
  return std::nullopt;
}

std::optional<TLogoffAction> ParseAction(std::string_view value) {
  const std::string v = Lower(value);
  // The digits equal the enum's values, so "2" and "shutdown" give the same action.
  if (v == "logoff" || v == "0") return TLogoffAction::LogOff;
  if (v == "restart" || v == "1") return TLogoffAction::Restart;
  if (v == "shutdown" || v == "2") return TLogoffAction::ShutDown;
  return std::nullopt;
}

// Visits the "name = value" lines of an ini-like text: the line number, the
// section it stands in (lower case), the name (lower case) and the value.
template <class TVisit>
void ForEachLine(std::string_view text, TVisit&& visit) {
  std::string section;
  int number = 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line needs no line break, and a text ending in one yields no extra empty line.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++number;
    // A '#' cuts the line wherever it stands, so "ShowLoginFormImmediate = yes # note" gives the
    // value "yes", and a path holding '#' loses its rest.
    if (const auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    line = TrimBlanks(line);
    // ';' marks a comment only at the start of a line, unlike '#'.
    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      // The name is trimmed and lowered, so "[ AutoLogon ]" becomes "autologon".
      section = Lower(TrimBlanks(line.substr(1, line.size() - 2)));
      continue;
    }
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) {
      // A line without '=' arrives with an empty name, which ParseAuthorizeConfig reports. A line
      // like "= x" also arrives with an empty name and is reported the same way.
      visit(number, section, std::string(), line);
      continue;
    }
    visit(number, section, Lower(TrimBlanks(line.substr(0, equals))), TrimBlanks(line.substr(equals + 1)));
  }
}

bool IsAccountName(std::string_view name) {
  // Empty and overlong names are refused before the character checks.
  if (name.empty() || name.size() > 32) return false;
  if (!(std::islower(static_cast<unsigned char>(name.front())) || name.front() == '_')) return false;
  return std::all_of(name.begin(), name.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return std::islower(c) || std::isdigit(c) || c == '_' || c == '-';
  });
}

}  // namespace

TParsedConfig ParseAuthorizeConfig(std::string_view AText) {
  TParsedConfig parsed;
  TAuthorizeConfig& c = parsed.Config;
  struct TFlag {
    const char* Name;
    bool TAuthorizeConfig::*Field;
  };
  // Each entry pairs a lower-case name with a pointer to its bool field, so one loop handles all
  // six flags.
  static constexpr TFlag kFlags[] = {
      {"useinternalauthorization", &TAuthorizeConfig::UseInternalAuthorization},
      {"localadminautounlockscreen", &TAuthorizeConfig::LocalAdminAutoUnlockScreen},
      {"noimmediateloginforvista", &TAuthorizeConfig::NoImmediateLoginForVista},
      {"showloginformimmediate", &TAuthorizeConfig::ShowLoginFormImmediate},
      {"logoutaftersleepmode", &TAuthorizeConfig::LogoutAfterSleepMode},
      {"enableaccessibilityshortcuts", &TAuthorizeConfig::EnableAccessibilityShortcuts},
  };
  ForEachLine(AText, [&](int number, const std::string&, const std::string& name, std::string_view value) {
    auto problem = [&](const std::string& what) {
      parsed.Problems.push_back("line " + std::to_string(number) + ": " + what);
    };
    // The lambda returns void, so "return problem(...)" reports the line and stops handling it.
    if (name.empty()) return problem("not \"Name = value\"");
    for (const TFlag& flag : kFlags) {
      if (name != flag.Name) continue;
      if (const auto v = ParseBool(value)) {
        // When a name repeats, the last valid line wins, and an invalid one leaves the earlier
        // value in place.
        c.*flag.Field = *v;
      } else {
        problem("\"" + std::string(value) + "\" is not true or false");
      }
      return;
    }
    if (name == "logoffbuttonaction") {
      if (const auto action = ParseAction(value)) {
        c.LogoffButtonAction = *action;
      } else {
        problem("LogoffButtonAction must be logoff, restart or shutdown");
      }
    } else if (name == "loginlogo" || name == "postloginprogram") {
      // An empty value passes the check and clears the path. Any other value must start with '/'.
      if (!value.empty() && value.front() != '/') return problem("the path must be absolute");
      (name == "loginlogo" ? c.LoginLogo : c.PostLoginProgram) = std::string(value);
    } else {
      problem("unknown name \"" + name + "\"");
    }
  });
  return parsed;
}

std::optional<std::string> ParseAutologonUser(std::string_view AText) {
  std::optional<std::string> user;
  ForEachLine(AText, [&](int, const std::string& section, const std::string& name, std::string_view value) {
    // Later lines override earlier ones, so the last UserName in the section counts.
    if (section == "autologon" && name == "username") user = std::string(value);
  });
  // The name is checked only after the whole text is read, so an invalid last UserName gives
  // nullopt even when an earlier one was valid.
  if (!user || !IsAccountName(*user)) return std::nullopt;
  return user;
}

}  // namespace kestrum::authorize
