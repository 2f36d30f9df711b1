/*
 * Reads the lab server's check-user answer into a TCheckUserResult, formats it for the log, builds
 * the check_user request document and matches a user against the bypass list. Parse accepts
 * partial answers: each optional child replaces its default only when it is present and readable.
 * An unreadable value is logged at Info level and otherwise ignored.
 */
#include "service/control/check_user_result.h"

#include <fmt/format.h>
#include <pugixml.hpp>

#include <sstream>
#include <stdexcept>

#include "common/logger.h"
#include "common/utils.h"
#include "common/xml_input.h"

namespace kestrum {

namespace {

const char* TrueFalse(bool AValue) { return AValue ? "True" : "False"; }

// Leaves AField untouched when the child is absent. The text is trimmed before conversion, so
// surrounding blanks do not make a value unreadable.
void ReadBool(const pugi::xml_node& ARoot, const char* AName, bool& AField) {
  const pugi::xml_node child = ARoot.child(AName);
  if (!child) return;
  if (const auto value = TryStrToBool(Trim(child.text().get()))) {
    AField = *value;
  } else {
    TLogger::Info(fmt::format("Check user answer: \"{}\" is not a boolean in {}", child.text().get(), AName));
  }
}

// Differs from ReadBool only in the conversion and the log text; any integer the conversion
// accepts is stored as given.
void ReadMinutes(const pugi::xml_node& ARoot, const char* AName, int& AField) {
  const pugi::xml_node child = ARoot.child(AName);
  if (!child) return;
  if (const auto value = TryStrToInt(Trim(child.text().get()))) {
    AField = *value;
  } else {
    TLogger::Info(fmt::format("Check user answer: \"{}\" is not a number of minutes in {}", child.text().get(), AName));
  }
}

}  // namespace

TCheckUserResult TCheckUserResult::Parse(std::string_view AText) {
  pugi::xml_document document;
  // A load failure becomes an exception carrying the loader's description. A document without an
  // element is refused separately below.
  if (const TXmlLoadResult loaded = LoadOutsideXml(document, AText); !loaded) {
    throw std::runtime_error("the check user answer is not XML: " + loaded.Description);
  }
  const pugi::xml_node root = document.document_element();
  if (!root) throw std::runtime_error("the check user answer has no element");
  TCheckUserResult result;
  ReadBool(root, "can_login", result.FCanLogin);
  // The message is taken without trimming; an empty child gives an empty message.
  if (const pugi::xml_node message = root.child("error_message")) result.FAlertMessage = message.text().get();
  ReadMinutes(root, "session_limit", result.FSessionLimit);
  ReadMinutes(root, "alert_interval", result.FAlertInterval);
  ReadBool(root, "hide_timer", result.FHideTimer);
  return result;
}

std::string TCheckUserResult::ToString() const {
  // After the first line, only values that differ from the defaults are written: a limit or
  // interval of zero or less is left out.
  std::string text = std::string("Can login: ") + TrueFalse(FCanLogin) + "\n\r";
  if (!FAlertMessage.empty()) text += "Alert message: " + FAlertMessage + "\n\r";
  if (FSessionLimit > 0) text += fmt::format("Session limit: {}\n\r", FSessionLimit);
  if (FAlertInterval > 0) text += fmt::format("Alert time: {}\n\r", FAlertInterval);
  if (FHideTimer) text += "Hide timer\n\r";
  return text;
}

bool IsBypassAccount(std::string_view ABypassAccounts, std::string_view AUser) {
  // Stream extraction splits at any run of spaces, tabs or newlines. An empty list, or a user not
  // in it, gives false.
  std::istringstream words{std::string(ABypassAccounts)};
  std::string word;
  while (words >> word) {
    if (SameText(word, AUser)) return true;
  }
  return false;
}

std::string CheckUserRequest(std::string_view AUser, std::string_view ADomain, bool AIsAdmin,
                             std::string_view AHostname) {
  pugi::xml_document document;
  // The views are copied into strings because pugixml's set takes NUL-terminated text.
  pugi::xml_node command = document.append_child("request").append_child("command");
  command.append_child("name").text().set("check_user");
  command.append_child("username").text().set(std::string(AUser).c_str());
  command.append_child("domain").text().set(std::string(ADomain).c_str());
  command.append_child("isadmin").text().set(AIsAdmin ? "true" : "false");
  command.append_child("hostname").text().set(std::string(AHostname).c_str());
  std::ostringstream out;
  // Saved raw, without a declaration or indentation, in UTF-8, so the request is a single line.
  document.save(out, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  return out.str();
}

}  // namespace kestrum
