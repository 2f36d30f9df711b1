/*
 * Reads the "webauth" and "more_data" sections of a scenario and builds the XML answers labsim
 * sends for them. BuildWebauthAnswer looks the user up among the parsed accounts and writes either
 * a refusal or that account's fields. BuildMoreDataDocument returns the scenario's literal
 * document when one is given, or else builds one in which passwords appear only as Base64 of their
 * MD5 digest. Both answers go through Print, so they carry neither an XML declaration nor
 * indentation.
 */
#include "tools/labsim/scenario_accounts.h"

#include <fmt/format.h>

#include <pugixml.hpp>
#include <sstream>

#include "common/crypto.h"
#include "common/utils.h"
#include "tools/labsim/scenario_json.h"

namespace kestrum::labsim {

namespace {

using namespace scenario_json;

// format_raw and format_no_declaration give the bare element with no whitespace between nodes, as
// one compact string.
std::string Print(const pugi::xml_document& document) {
  std::ostringstream text;
  document.save(text, "", pugi::format_raw | pugi::format_no_declaration);
  return text.str();
}

// The MD5 bytes are Base64-encoded so the digest fits in an attribute value; an empty password is
// hashed as well rather than written empty.
std::string Digest(const std::string& password) {
  return TBase64::EncodeBase64(TCrypto::CalculateMD5(std::string_view(password)));
}

// Only "name" is required; every other field keeps its TWebauthAccount default when absent. "la"
// fills Agreement, and hide_timer, session_limit and alert_interval stay unset unless given, so
// the answer can leave them out.
TWebauthAccount ParseAccount(const Json& object, const std::string& at) {
  CheckKeys(object, at,
            {"name", "password", "user_id", "code", "error_message", "la", "session_limit", "alert_interval",
             "hide_timer"});
  if (!object.contains("name")) Fail(at, "needs a \"name\"");
  TWebauthAccount a;
  a.Name = Text(object["name"], at + ".name");
  if (object.contains("password")) a.Password = Text(object["password"], at + ".password");
  if (object.contains("user_id")) a.UserId = ScalarText(object["user_id"], at + ".user_id");
  if (object.contains("code")) a.Code = Integer(object["code"], at + ".code");
  if (object.contains("error_message")) a.ErrorMessage = Text(object["error_message"], at + ".error_message");
  if (object.contains("la")) a.Agreement = Text(object["la"], at + ".la");
  if (object.contains("session_limit")) a.SessionLimit = Integer(object["session_limit"], at + ".session_limit");
  if (object.contains("alert_interval")) a.AlertInterval = Integer(object["alert_interval"], at + ".alert_interval");
  if (object.contains("hide_timer")) a.HideTimer = Flag(object["hide_timer"], at + ".hide_timer");
  return a;
}

}  // namespace

TWebauthScenario ParseWebauth(const Json& object) {
  CheckKeys(object, "webauth", {"accounts", "refusal_code", "refusal_message", "answer"});
  TWebauthScenario s;
  if (object.contains("accounts")) {
    const Json& list = object["accounts"];
    if (!list.is_array()) Fail("webauth.accounts", "must be a list of accounts");
    for (std::size_t i = 0; i < list.size(); ++i) {
      s.Accounts.push_back(ParseAccount(list[i], fmt::format("webauth.accounts[{}]", i)));
    }
  }
  if (object.contains("refusal_code")) s.RefusalCode = Integer(object["refusal_code"], "webauth.refusal_code");
  if (object.contains("refusal_message")) {
    s.RefusalMessage = Text(object["refusal_message"], "webauth.refusal_message");
  }
  if (object.contains("answer")) s.Answer = Text(object["answer"], "webauth.answer");
  return s;
}

TMoreDataScenario ParseMoreData(const Json& object) {
  CheckKeys(object, "more_data", {"dll", "maintenance", "admins", "document"});
  TMoreDataScenario s;
  if (object.contains("dll")) s.DisableLoginWindow = Flag(object["dll"], "more_data.dll");
  if (object.contains("maintenance")) {
    const Json& m = object["maintenance"];
    CheckKeys(m, "more_data.maintenance", {"enabled", "user", "password"});
    if (m.contains("enabled")) s.MaintenanceEnabled = Flag(m["enabled"], "more_data.maintenance.enabled");
    if (m.contains("user")) s.MaintenanceUser = Text(m["user"], "more_data.maintenance.user");
    if (m.contains("password")) s.MaintenancePassword = Text(m["password"], "more_data.maintenance.password");
  }
  if (object.contains("admins")) {
    const Json& list = object["admins"];
    if (!list.is_array()) Fail("more_data.admins", "must be a list of accounts");
    for (std::size_t i = 0; i < list.size(); ++i) {
      const std::string at = fmt::format("more_data.admins[{}]", i);
      CheckKeys(list[i], at, {"name", "password"});
      TMoreDataAdmin admin;
      if (list[i].contains("name")) admin.Name = Text(list[i]["name"], at + ".name");
      if (list[i].contains("password")) admin.Password = Text(list[i]["password"], at + ".password");
      s.Admins.push_back(std::move(admin));
    }
  }
  if (object.contains("document")) s.Document = Text(object["document"], "more_data.document");
  return s;
}

// The first account whose name SameText matches is used. An unknown user and a wrong password get
// the same refusal, built from the scenario-wide RefusalCode and RefusalMessage, and the password
// is compared byte for byte.
std::string BuildWebauthAnswer(const TWebauthScenario& scenario, const std::string& user, const std::string& password) {
  pugi::xml_document document;
  pugi::xml_node auth = document.append_child("response").append_child("auth_result");
  const TWebauthAccount* account = nullptr;
  for (const auto& candidate : scenario.Accounts) {
    if (SameText(candidate.Name, user)) {
      account = &candidate;
      break;
    }
  }
  // On refusal error_message is written even when the message is empty, unlike the success path,
  // which writes it only when non-empty.
  if (account == nullptr || account->Password != password) {
    auth.append_child("code").text().set(scenario.RefusalCode);
    auth.append_child("error_message").text().set(scenario.RefusalMessage.c_str());
    return Print(document);
  }
  // The code is always written; the other children appear only when the account sets them, so an
  // unset session_limit produces no element at all.
  auth.append_child("code").text().set(account->Code);
  if (!account->ErrorMessage.empty()) auth.append_child("error_message").text().set(account->ErrorMessage.c_str());
  if (!account->UserId.empty()) auth.append_child("user_id").text().set(account->UserId.c_str());
  if (account->Agreement) auth.append_child("la").text().set(account->Agreement->c_str());
  if (account->SessionLimit) auth.append_child("session_limit").text().set(*account->SessionLimit);
  if (account->AlertInterval) auth.append_child("alert_interval").text().set(*account->AlertInterval);
  if (account->HideTimer) auth.append_child("hide_timer").text().set(*account->HideTimer ? "true" : "false");
  return Print(document);
}

// A literal "document" is returned verbatim and every other more_data field is ignored. Otherwise
// "dll" appears only when given, while "ma" with its e, u and p children and "aas" are always
// written, even with maintenance absent or no admins.
std::string BuildMoreDataDocument(const TMoreDataScenario& scenario) {
  if (scenario.Document) return *scenario.Document;
  pugi::xml_document document;
  pugi::xml_node root = document.append_child("more_data");
  if (scenario.DisableLoginWindow) root.append_attribute("dll").set_value(*scenario.DisableLoginWindow ? "true" : "false");
  pugi::xml_node maintenance = root.append_child("ma");
  maintenance.append_child("e").append_attribute("v").set_value(scenario.MaintenanceEnabled ? "true" : "false");
  maintenance.append_child("u").append_attribute("v").set_value(scenario.MaintenanceUser.c_str());
  maintenance.append_child("p").append_attribute("v").set_value(Digest(scenario.MaintenancePassword).c_str());
  pugi::xml_node admins = root.append_child("aas");
  for (const auto& admin : scenario.Admins) {
    pugi::xml_node aa = admins.append_child("aa");
    aa.append_attribute("name").set_value(admin.Name.c_str());
    aa.append_attribute("pass").set_value(Digest(admin.Password).c_str());
  }
  return Print(document);
}

}  // namespace kestrum::labsim
