#pragma once
// StationDesk's requests to the service on this station: the encrypted body, the
// credentials that name the session, and bounded waits, so that a hung service
// costs a form a few seconds, never the session. They go to the Unix socket of
// StationDesk's account when it has one, else to the local link's port.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/link_client.h"
#include "platform/types.h"

namespace kestrum {

class TServiceLink {
 public:
  static constexpr std::chrono::seconds kConnectTimeout{3};
  static constexpr std::chrono::seconds kReadTimeout{15};
  // The service's answers are small documents.
  static constexpr std::size_t kMaxAnswerSize = 4u * 1024u * 1024u;

  // Why a request failed.
  enum class TFailure {
    None,
    // No answer at all: nothing listens there, the connection broke, or
    // no answer came in time.
    NoAnswer,
    // An answer that is not the service's to this session: another status than
    // 200, too large, or not decrypting under the session's key. Another program
    // holds the port, or the service there did not start this StationDesk.
    Foreign,
  };

  TServiceLink() = default;
  TServiceLink(TLinkAddress AService, std::uint32_t ASessionId, TBytes AKey);

  // POSTs the text, encrypted, to the service and answers its decrypted answer;
  // nothing when the request failed ("Request to service failed " is logged, and
  // why it failed goes to AFailure when given).
  // Blocks the calling thread; never call it on the GUI thread directly.
  std::optional<std::string> Request(const std::string& AText, TFailure* AFailure = nullptr) const;

  const TLinkAddress& Service() const { return FService; }

 private:
  TLinkAddress FService;
  std::uint32_t FSessionId = 0;
  TBytes FKey;
};

}  // namespace kestrum
