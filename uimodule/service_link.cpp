/*
 * Sends one encrypted POST per call to the service and returns the decrypted answer. Each request
 * uses a new client with connect, read and write timeouts and no keep-alive. The answer body is
 * gathered through a content receiver that is capped at kMaxAnswerSize. Every failure ends as a
 * thrown exception that is caught at the end, logged, and classified through the local failure
 * variable into AFailure.
 */
#include "uimodule/service_link.h"

#include <httplib.h>

#include <exception>
#include <stdexcept>

#include <fmt/format.h>

#include "common/local_link.h"
#include "common/logger.h"

namespace kestrum {

TServiceLink::TServiceLink(TLinkAddress AService, std::uint32_t ASessionId, TBytes AKey)
    : FService(std::move(AService)), FSessionId(ASessionId), FKey(std::move(AKey)) {}

std::optional<std::string> TServiceLink::Request(const std::string& AText, TFailure* AFailure) const {
  // Until an answer has arrived, a failure means there was none.
  TFailure failure = TFailure::NoAnswer;
  // Cleared first, so a successful return leaves the caller's value at None; only the catch block
  // writes a failure into it.
  if (AFailure != nullptr) *AFailure = TFailure::None;
  try {
    const TBytes body = locallink::EncryptBody(FKey, AText);
    TLogger::Fine(fmt::format("Request size {}", body.size()));

    const auto client = LinkClient(FService);
    client->set_connection_timeout(kConnectTimeout);
    client->set_read_timeout(kReadTimeout);
    client->set_write_timeout(kReadTimeout);
    client->set_keep_alive(false);
    // The session id in the password field names the key the service decrypts with.
    client->set_basic_auth(std::string(locallink::kUIUserName), std::to_string(FSessionId));

    std::string answer;
    bool tooLarge = false;
    httplib::Request request;
    request.method = "POST";
    request.path = "/";
    request.body.assign(body.begin(), body.end());
    request.set_header("Content-Type", std::string(locallink::kContentType));
    // Returning false aborts the transfer once the cap would be passed, for example 4 MiB already
    // held plus any further chunk. tooLarge is what tells this case apart from a broken
    // connection, because send then reports an error as well.
    request.content_receiver = [&](const char* data, size_t length, uint64_t, uint64_t) {
      if (answer.size() + length > kMaxAnswerSize) {
        tooLarge = true;
        return false;
      }
      answer.append(data, length);
      return true;
    };
    const httplib::Result result = client->send(request);
    // This is checked before !result because an aborted receive also leaves no result; checking in
    // the other order would report a too-large answer as NoAnswer.
    if (tooLarge) {
      failure = TFailure::Foreign;
      throw std::runtime_error("The answer is too large");
    }
    if (!result) throw std::runtime_error(fmt::format("{} ({})", httplib::to_string(result.error()), FService.Text()));
    // From here on an answer did arrive, so a wrong status, or a body that does not decrypt under
    // FKey, counts as Foreign.
    failure = TFailure::Foreign;
    if (result->status != 200) throw std::runtime_error(fmt::format("HTTP status {}", result->status));
    return locallink::DecryptBody(FKey, answer);
  } catch (const std::exception& e) {
    TLogger::Fine(std::string("Request to service failed ") + e.what());
    // failure holds the classification reached before the throw: NoAnswer up to the answer's
    // arrival, Foreign after it.
    if (AFailure != nullptr) *AFailure = failure;
    return std::nullopt;
  }
}

}  // namespace kestrum
