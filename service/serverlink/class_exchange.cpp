/*
 * Builds, sends and reads the instructor's class commands for the unlock form. RelayClassExchange
 * picks GET for "get_state" and POST for the rest, posting the ClassCommandBody text encrypted
 * with the settings' password hash. It decodes the reply with the class data key and passes the
 * text to ReadClassCommandAnswer. Every answer is marked Relayed, but only ReadClassCommandAnswer
 * sets ResponseReceived, so a short reply, a failed decode or any exception comes back with it
 * unset.
 */
#include "service/serverlink/class_exchange.h"

#include <fmt/format.h>

#include <pugixml.hpp>
#include <stdexcept>

#include "common/communication.h"
#include "common/crypto.h"
#include "common/http_client.h"
#include "common/link_xml.h"
#include "common/local_link.h"
#include "common/logger.h"
#include "common/more_data_key.h"
#include "common/server_uri.h"
#include "common/settings.h"
#include "common/utils.h"
#include "common/xml_input.h"

namespace kestrum {

namespace {

// Only "get_state" is sent as GET and read as a state answer; every other command is posted and
// read as error and message.
bool IsStateCommand(std::string_view ACommand) { return ACommand == "get_state"; }

// Reads the element's "value" attribute; a missing element or attribute, or text that
// ParseLinkBool rejects, counts as false.
bool AttributeBool(const pugi::xml_node& ANode) {
  return locallink::ParseLinkBool(Trim(ANode.attribute("value").value())).value_or(false);
}

}  // namespace

std::string ClassCommandBody(const locallink::TClassRequest& ARequest) {
  // "end_class" and any unknown command get an empty body, which is still encrypted and posted by
  // RelayClassExchange.
  if (ARequest.Command != "start_class" && ARequest.Command != "unlock_instructor") return {};
  pugi::xml_document document;
  pugi::xml_node command = document.append_child("command");
  locallink::AppendText(command, "name", ARequest.Command);
  pugi::xml_node params = command.append_child("params");
  locallink::AppendText(params, "ssn", ARequest.Ssn);
  if (ARequest.Command == "start_class") {
    locallink::AppendText(params, "start_hour", ARequest.StartHour);
    // Only a blank minute is replaced, by "0"; a non-blank one goes untrimmed, so " 5" is sent as
    // " 5".
    const std::string minute = Trim(ARequest.StartMinute);
    locallink::AppendText(params, "start_minute", minute.empty() ? std::string("0") : ARequest.StartMinute);
    locallink::AppendBoolean(params, "anonymous", ARequest.Anonymous);
  }
  return locallink::ToText(document);
}

locallink::TClassAnswer ReadClassCommandAnswer(std::string_view ACommand, std::string_view AText) {
  pugi::xml_document document;
  if (const TXmlLoadResult loaded = LoadOutsideXml(document, AText); !loaded) {
    throw std::runtime_error("The class answer is not XML: " + loaded.Description);
  }
  const pugi::xml_node root = document.document_element();
  locallink::TClassAnswer answer;
  answer.Relayed = true;
  answer.ResponseReceived = true;
  // A missing "state" element reads as "normal". Each element child of "faculty_members" gives an
  // id, which pugixml's as_int turns to 0 when absent or not a number, and its text.
  if (IsStateCommand(ACommand)) {
    const pugi::xml_node state = root.child("state");
    answer.State = state ? Trim(state.text().get()) : std::string("normal");
    for (const pugi::xml_node& member : root.child("faculty_members").children()) {
      // Text and comment nodes between the members are skipped.
      if (member.type() != pugi::node_element) continue;
      answer.FacultyMembers.push_back({member.attribute("id").as_int(), member.text().get()});
    }
    return answer;
  }
  // A missing "error" or "message" element gives false and an empty message.
  answer.IsError = AttributeBool(root.child("error"));
  answer.Message = root.child("message").attribute("value").value();
  return answer;
}

locallink::TClassAnswer RelayClassExchange(const locallink::TClassRequest& ARequest, const TSettings& ASettings) {
  locallink::TClassAnswer answer;
  answer.Relayed = true;
  try {
    THttpRequest request;
    request.Url =
        ServletUrl(ASettings.ServerURI(), "dataxchange") + "?" + TCommunicationModule::StationQuery(ARequest.Command);
    request.ConnectTimeoutMs = kClassConnectTimeoutMs;
    request.MaxAnswerSize = kMaxClassAnswerSize;
    if (IsStateCommand(ARequest.Command)) {
      request.Method = "GET";
      request.ReadTimeoutMs = kClassStateReadTimeoutMs;
    } else {
      request.Method = "POST";
      request.ReadTimeoutMs = kClassCommandReadTimeoutMs;
      // The key is the settings' password hash, so the server can only read the command with the
      // same hash.
      request.Body = TCrypto::Encrypt(ToBytes(ClassCommandBody(ARequest)), ToBytes(ASettings.PasswordHash()));
    }
    TLogger::Fine("url=" + RedactUriPassword(request.Url));
    const THttpResponse response = SendHttpRequest(request);
    // A one-byte body is a status byte from the server: it is logged, and the answer comes back
    // not received.
    if (response.Body.size() == 1) {
      TLogger::Info(fmt::format("Server short response {}", response.Body.front()));
      return answer;
    }
    const TRequestAnswer decoded = TCommunicationModule::DecodeResponse(response.Body, ClassDataKey());
    // Any result other than rrOk returns the answer not received, without a log line here.
    if (decoded.Result != rrOk) return answer;
    TLogger::Fine(decoded.Text);
    return ReadClassCommandAnswer(ARequest.Command, decoded.Text);
  } catch (const std::exception& e) {
    // Sending, decoding and reading the XML all fail into this handler, so no std::exception
    // leaves the function.
    TLogger::Warning(fmt::format("Class exchange {} failed: {}", ARequest.Command, e.what()));
  }
  return answer;
}

}  // namespace kestrum
