/*
 * Sends the typed credentials to the lab server's webauth servlet and turns its answer into a
 * TAuthResult. WebAuthenticate resets the result, then either returns a success for an already
 * matched user or calls Authenticate. Authenticate builds the request XML with RequestText,
 * encrypts it with a key made from the settings' password hash, posts it, decodes the reply
 * through the communication module and hands the text to ApplyAnswer. Each failing stage writes
 * its own ErrorMessage, and the outer catch turns anything that still raises into the
 * cannot-connect text.
 */
#include "service/serverlink/web_authenticate.h"

#include <fmt/format.h>

#include <pugixml.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "common/communication.h"
#include "common/crypto.h"
#include "common/http_client.h"
#include "common/logger.h"
#include "common/server_uri.h"
#include "common/settings.h"
#include "common/utils.h"
#include "common/xml_input.h"

namespace kestrum {

namespace {

// Serialises the command as raw XML with no declaration: command/name "webauth" and params holding
// username, password and any extra parameters. Each attempt calls it twice, once with the password
// masked for the log and once with the real password for the body.
std::string RequestText(const std::string& AUserName, const std::string& APassword, const TParameterList& AParams) {
  pugi::xml_document document;
  pugi::xml_node command = document.append_child("command");
  command.append_child("name").text().set("webauth");
  pugi::xml_node params = command.append_child("params");
  params.append_child("username").text().set(AUserName.c_str());
  params.append_child("password").text().set(APassword.c_str());
  if (!AParams.Empty()) AParams.SaveToXML(params);
  std::ostringstream text;
  document.save(text, "", pugi::format_raw | pugi::format_no_declaration);
  return text.str();
}

// The optional number of the element; nullopt when it is missing or no number.
std::optional<int> OptionalNumber(const pugi::xml_node& AParent, const char* AName) {
  const pugi::xml_node node = AParent.child(AName);
  if (!node) return std::nullopt;
  // Surrounding whitespace is trimmed first, so " 30 " reads as 30; empty or non-numeric text
  // gives nullopt, and the caller keeps the field's initial -1.
  return TryStrToInt(Trim(node.child_value()));
}

// The answer's document into the result; raises for an error in its required part.
void ApplyAnswer(const std::string& AText, TAuthResult& AResult) {
  pugi::xml_document document;
  // A load failure raises with the loader's description; Authenticate catches it and reports an
  // internal server error.
  if (const TXmlLoadResult loaded = LoadOutsideXml(document, AText); !loaded) {
    throw std::runtime_error(loaded.Description);
  }
  // auth_result is looked up under the root element, whatever that root is named.
  const pugi::xml_node auth = document.document_element().child("auth_result");
  if (!auth) throw std::runtime_error("no element \"auth_result\"");
  const pugi::xml_node code = auth.child("code");
  if (!code) throw std::runtime_error("no element \"code\"");
  const auto codeValue = TryStrToInt(Trim(code.child_value()));
  if (!codeValue) throw std::runtime_error("\"code\" is not a whole number");
  AResult.ResultCode = *codeValue;
  AResult.ErrorMessage = auth.child_value("error_message");
  // Set once the required code has been read; a code other than 0 still leaves Succeeded() false.
  AResult.SuccessServerAuth = true;
  // The optional part: what cannot be read keeps its initial value.
  if (const pugi::xml_node userId = auth.child("user_id"); userId && *userId.child_value() != '\0') {
    // An empty or missing user_id keeps the typed user name that WebAuthenticate put there.
    AResult.UserID = userId.child_value();
  }
  // The element's mere presence shows the agreement, even when its text is empty.
  if (const pugi::xml_node agreement = auth.child("la")) {
    AResult.ShowLicenseAgreement = true;
    AResult.LicenseAgreement = agreement.child_value();
  }
  if (const auto limit = OptionalNumber(auth, "session_limit")) AResult.SessionLimit = *limit;
  if (const auto alert = OptionalNumber(auth, "alert_interval")) AResult.AlertInterval = *alert;
  if (const pugi::xml_node hide = auth.child("hide_timer")) {
    // A hide_timer whose text is not a recognised boolean counts as false.
    AResult.HideTimer = TryStrToBool(Trim(hide.child_value())).value_or(false);
  }
}

void Authenticate(const std::string& AUserName, const std::string& APassword, const TParameterList& AParams,
                  TAuthResult& AResult, const TSettings& ASettings) {
  // The logged copy carries "***" in place of the password.
  TLogger::Info("Webauth-xml: " + RequestText(AUserName, "***", AParams));
  const TBytes key = ToBytes(ASettings.PasswordHash());
  THttpRequest request;
  request.Method = "POST";
  request.Url = ServletUrl(ASettings.ServerURI(), "webauth") + "?" + TCommunicationModule::StationQuery();
  request.ConnectTimeoutMs = kWebAuthConnectTimeoutMs;
  request.ReadTimeoutMs = kWebAuthReadTimeoutMs;
  TLogger::Info("url=" + RedactUriPassword(request.Url));
  request.Body = TCrypto::Encrypt(ToBytes(RequestText(AUserName, APassword, AParams)), key);

  THttpResponse response;
  try {
    response = SendHttpRequest(request);
  } catch (const std::exception& e) {
    TLogger::Warning(e.what());
    AResult.ErrorMessage = kCannotConnectText;
    return;
  }
  // A one-byte body is taken as a bare status byte rather than an encrypted answer; it is logged
  // and reported as an internal error without decoding.
  if (response.Body.size() == 1) {
    TLogger::Info(fmt::format("Server short response {}", response.Body.front()));
    AResult.ErrorMessage = kInternalServerErrorText;
    return;
  }
  // Decoded with the same key as the request. A result other than rrOk raises inside the try, so
  // it takes the same path as malformed XML.
  const TRequestAnswer answer = TCommunicationModule::DecodeResponse(response.Body, key);
  try {
    if (answer.Result != rrOk) throw std::runtime_error("the answer does not decrypt");
    ApplyAnswer(answer.Text, AResult);
  } catch (const std::exception& e) {
    TLogger::Warning(std::string("Web-auth: xml parsing errors ") + e.what());
    AResult.ErrorMessage = kInternalServerErrorText;
    // Cleared so that a failure never reports success, even when ApplyAnswer had already set the
    // flag before raising.
    AResult.SuccessServerAuth = false;
  }
  // The decoded text is logged in every case, including after a parse failure.
  TLogger::Info(answer.Text);
}

}  // namespace

void WebAuthenticate(const std::string& AUserName, const std::string& APassword, const TParameterList& AParams,
                     bool AMa, TAuthResult& AResult, const TSettings& ASettings) {
  // Resetting first means nothing from an earlier call survives. The typed name stands as UserID
  // unless the answer supplies one.
  AResult = TAuthResult{};
  AResult.UserID = AUserName;
  // With AMa no request is made, and the result is a success with code 0.
  if (AMa) {
    AResult.SuccessServerAuth = true;
    AResult.ResultCode = 0;
    return;
  }
  // Authenticate handles connection and parse failures itself; this catches anything else raised
  // while the request is built or sent.
  try {
    Authenticate(AUserName, APassword, AParams, AResult, ASettings);
  } catch (const std::exception& e) {
    TLogger::Warning(std::string("Web-auth failed ") + e.what());
    AResult.ErrorMessage = kCannotConnectText;
    AResult.SuccessServerAuth = false;
  }
}

}  // namespace kestrum
