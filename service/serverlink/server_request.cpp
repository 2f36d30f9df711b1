/*
 * Decrypts requests that the lab server sends outside the station's own exchange, routes them, and
 * encrypts the reply. It also makes redacted copies of XML for the log. DoHandleServerRequest
 * checks the size and the password, decrypts, and passes the text to HandleRequestText. That
 * either hands a "response" packet to the link state for the waiting ping loop or calls the
 * command handler. The handler is set and read under FLock, so it may be replaced while requests
 * arrive.
 */
#include "service/serverlink/server_request.h"

#include <chrono>
#include <exception>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/logger.h"
#include "common/utils.h"
#include "common/xml_input.h"

namespace kestrum {

namespace {

using TClock = std::chrono::steady_clock;

long long MillisecondsSince(TClock::time_point AStart) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - AStart).count();
}

// A password, or the faculty ID by which an instructor unlocks a class ("ssn").
bool HoldsPassword(std::string_view AName) {
  // Lower-casing first makes "UserPassword" and "SSN" match; "ssn" must be the whole name, so
  // "ssn_id" does not.
  const std::string name = LowerCase(AName);
  return name.find("password") != std::string::npos || name == "ssn";
}

// Answers whether to go below the node: not below a secret, whose content is gone.
bool RedactNode(pugi::xml_node ANode) {
  for (pugi::xml_attribute attribute : ANode.attributes()) {
    // Attributes are masked on every node, including nodes whose children are still walked.
    if (HoldsPassword(attribute.name())) attribute.set_value("***");
  }
  if (ANode.type() == pugi::node_element && HoldsPassword(ANode.name())) {
    while (ANode.first_child()) ANode.remove_child(ANode.first_child());
    ANode.append_child(pugi::node_pcdata).set_value("***");
    return false;
  }
  return true;
}

}  // namespace

std::string RedactSecrets(std::string_view AText) {
  pugi::xml_document document;
  if (!LoadOutsideXml(document, AText)) return fmt::format("<{} characters that are not XML>", AText.size());
  WalkXml(document, [](pugi::xml_node ANode, std::size_t) { return RedactNode(ANode); });
  std::ostringstream out;
  // Written without indentation or declaration, so the logged text may differ in layout from the
  // input.
  document.save(out, "", pugi::format_raw | pugi::format_no_declaration);
  return out.str();
}

TServerRequestHandler::TServerRequestHandler(ILinkState& AState) : FState(AState) {}

void TServerRequestHandler::SetCommandHandler(TServerCommandHandler AHandler) {
  std::lock_guard lock(FLock);
  FCommandHandler = std::move(AHandler);
}

TServerCommandHandler TServerRequestHandler::CommandHandler() {
  std::lock_guard lock(FLock);
  // Returns a copy, so the command runs without holding FLock and a handler set meanwhile does not
  // affect it.
  return FCommandHandler;
}

std::string TServerRequestHandler::HandleRequestText(const std::string& AText) {
  pugi::xml_document request;
  const TXmlLoadResult parsed = LoadOutsideXml(request, AText);
  if (!parsed) throw std::runtime_error("Request is not XML: " + parsed.Description);
  const pugi::xml_node root = request.document_element();
  if (std::string_view(root.name()) == "response") {
    // The server's answer to the station's own packet, delivered apart from the
    // exchange that sent it; only the packet waited for may take it.
    const std::string id = root.attribute("id").value();
    TLogger::Fine("Found response packet with id " + id);
    // No reply goes back for a response packet, whether or not it was taken.
    if (!FState.DeliverResponse(id, AText)) TLogger::Fine("Unexpected response with id " + id);
    return {};
  }
  const TServerCommandHandler handler = CommandHandler();
  if (!handler) return {};
  return handler(request, AText);
}

TBytes TServerRequestHandler::DoHandleServerRequest(const TBytes& ARequest) {
  try {
    // Checked first, so an oversized body costs no decryption.
    if (ARequest.size() > kMaxRequestSize) {
      TLogger::Warning(fmt::format("Server request of {} bytes refused: too large", ARequest.size()));
      return {};
    }
    // Without a connection password the key would be the public default one.
    const TBytes password = FState.ConnectionPassword();
    if (password.empty()) {
      TLogger::Info("Server request refused: the station has no connection password");
      return {};
    }

    const auto decryptStart = TClock::now();
    std::string text;
    try {
      text = BytesToString(TCrypto::Decrypt(ARequest, password));
      // Invalid UTF-8 is raised as a crypto error so that it is refused like a failed decryption.
      if (!IsValidUtf8(text)) throw ECryptoError("Invalid UTF-8");
    } catch (const ECryptoError& e) {
      TLogger::Warning(std::string("Server request could not be decrypted: ") + e.what());
      return {};
    }
    TLogger::Fine(fmt::format("decryptTime {}", MillisecondsSince(decryptStart)));
    if (TLogger::IsEnabled(logFine)) TLogger::Fine("Request is: " + RedactSecrets(text));

    const std::string answer = HandleRequestText(text);
    // An empty reply gives empty bytes, not an encrypted empty text.
    if (answer.empty()) return {};

    // Only replies under 256 characters are redacted and logged in full.
    if (answer.size() < 256) {
      TLogger::Fine("Sending this: " + RedactSecrets(answer));
    } else {
      TLogger::Fine("Sending something large");
    }
    const auto encryptStart = TClock::now();
    // Encrypted with the password read at the start, so the request and its reply use one key even
    // if the password changes meanwhile.
    TBytes reply = TCrypto::Encrypt(ToBytes(answer), password);
    TLogger::Fine(fmt::format("encryptTime {}", MillisecondsSince(encryptStart)));
    return reply;
  } catch (const std::exception& e) {
    TLogger::Warning(std::string("webserver exception ") + e.what());
  } catch (...) {
    TLogger::Warning("webserver exception (unknown)");
  }
  return {};
}

}  // namespace kestrum
