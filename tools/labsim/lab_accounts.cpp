// The custom login's servlets: "webauth" (the user name and password, encrypted
// with the station secret's Base64 text) and "dataxchange" (the cached-accounts
// document, encrypted with the "more.data" key; a request with a "command" is an
// instructor's class command, lab_classes.cpp).
#include <fmt/format.h>

#include <pugixml.hpp>
#include <sstream>

#include "common/crypto.h"
#include "common/more_data_key.h"
#include "common/xml_input.h"
#include "tools/labsim/lab_protocol.h"

namespace kestrum::labsim {

namespace {

// Records the hostname, then logs violations without refusing the request. A violation is a method
// other than the station's, a query not in the exact form hostname-then-MACs, or MACs that
// CheckMacs rejects.
void CheckStationQuery(const THttpExchange& request, const std::vector<TQueryParam>& params, std::string_view method,
                       TLogEntry& entry) {
  const std::string hostname = ParamValue(params, "hostname").value_or("");
  const auto macs = ParamValues(params, "mac");
  entry["station"] = hostname;
  if (request.Method != method) {
    AddViolation(entry, fmt::format("sent with {}; the station uses {}", request.Method, method));
  }
  CheckQueryForm(request.RawQuery, "hostname=" + EncodeUrlPart(hostname) + "&" + MacParameters(macs), entry);
  CheckMacs(macs, entry);
}

// The request's user name and password; the log gets the request without the password.
struct TWebauthRequest {
  std::string User;
  std::string Password;
};

// Gives nullopt only when the text is not XML. A wrong root, a wrong command name or a missing
// field is noted as a violation, and the missing values read as empty.
std::optional<TWebauthRequest> ReadWebauthRequest(const std::string& text, TLogEntry& entry) {
  pugi::xml_document document;
  if (!LoadOutsideXml(document, text)) return std::nullopt;
  const pugi::xml_node command = document.document_element();
  if (std::string_view(command.name()) != "command") AddViolation(entry, "root is not \"command\"");
  if (std::string_view(command.child_value("name")) != "webauth") AddViolation(entry, "command: name is not webauth");
  const pugi::xml_node params = command.child("params");
  if (!params.child("username")) AddViolation(entry, "params: no username");
  if (!params.child("password")) AddViolation(entry, "params: no password");
  TWebauthRequest request{params.child_value("username"), params.child_value("password")};
  // Both values are copied out first, so the returned request keeps the password while the logged
  // document shows "***".
  params.child("password").text().set("***");
  std::ostringstream logged;
  document.save(logged, "", pugi::format_raw | pugi::format_no_declaration);
  entry["request"] = logged.str();
  return request;
}

}  // namespace

THttpAnswer TLabProtocol::WebAuth(const THttpExchange& request, const std::vector<TQueryParam>& params,
                                  const TScenario& scenario, TLogEntry& entry) {
  entry["kind"] = "webauth";
  CheckStationQuery(request, params, "POST", entry);
  // A banned station gets its code before any decryption is tried.
  if (scenario.IsBanned(entry["station"].get<std::string>())) return CodeAnswer(kBanned, entry);
  // The station's key is the Base64 text of its secret, not the secret itself.
  const TBytes key = ToBytes(TBase64::EncodeBase64(FSecret));
  // A body that does not decrypt and one that is not XML both answer kDecryptFailed; the log tells
  // the two apart.
  const auto plain = DecryptText(ToBytes(request.Body), key);
  if (!plain) {
    entry["error"] = "decrypt failed";
    return CodeAnswer(kDecryptFailed, entry);
  }
  const auto credentials = ReadWebauthRequest(*plain, entry);
  if (!credentials) {
    entry["error"] = "the request is not XML";
    return CodeAnswer(kDecryptFailed, entry);
  }
  // A forced code applies only after the request was read and checked, so the log still shows the
  // request.
  if (const auto forced = scenario.ForcedCode("webauth")) return CodeAnswer(*forced, entry);
  if (!scenario.Webauth) {
    entry["error"] = "the scenario has no webauth";
    return CodeAnswer(kNotRecognized, entry);
  }
  // A fixed answer in the scenario wins over one built from the user name and password that were
  // sent.
  const std::string answer = scenario.Webauth->Answer
                                 ? *scenario.Webauth->Answer
                                 : BuildWebauthAnswer(*scenario.Webauth, credentials->User, credentials->Password);
  entry["answer"] = answer;
  // The answer is encrypted with the same key the request was decrypted with.
  return THttpAnswer{200, BytesToString(EncryptText(answer, key))};
}

THttpAnswer TLabProtocol::DataExchange(const THttpExchange& request, const std::vector<TQueryParam>& params,
                                       const TScenario& scenario, TLogEntry& entry) {
  entry["kind"] = "dataxchange";
  // A "command" parameter makes this an instructor's class command, which checks its own method
  // and query form.
  if (ParamValue(params, "command")) return ClassCommand(request, params, scenario, entry);
  CheckStationQuery(request, params, "GET", entry);
  if (scenario.IsBanned(entry["station"].get<std::string>())) return CodeAnswer(kBanned, entry);
  if (const auto forced = scenario.ForcedCode("dataxchange")) return CodeAnswer(*forced, entry);
  if (!scenario.MoreData) {
    entry["error"] = "the scenario has no more_data";
    return CodeAnswer(kNotRecognized, entry);
  }
  const std::string document = BuildMoreDataDocument(*scenario.MoreData);
  entry["answer"] = document;
  // The cached-accounts document uses the fixed more.data key, not the station's secret.
  return THttpAnswer{200, BytesToString(EncryptText(document, MoreDataKey()))};
}

}  // namespace kestrum::labsim
