/*
 * Wraps a recording HTTP server whose handler answers every request with the same positive
 * response encrypted under FKey. The readers decrypt the recorded request bodies with that key, in
 * arrival order.
 */
#include "tests/support/fake_desk.h"

#include <utility>

#include "common/crypto.h"
#include "common/local_link.h"

namespace kestrum::testing {

FakeDesk::FakeDesk(TBytes AKey) : FKey(std::move(AKey)) {
  FServer.SetHandler([this](const TRecordedRequest&) {
    return TCannedResponse::Bytes(BytesToString(locallink::EncryptBody(FKey, locallink::UIResponse(true, 1))));
  });
}

std::vector<std::string> FakeDesk::Commands() const {
  std::vector<std::string> commands;
  // A body that does not decrypt throws, so one bad request makes the whole list fail.
  for (const auto& request : FServer.Requests()) commands.push_back(locallink::OpenCommand(FKey, request.Body).Text);
  return commands;
}

std::string FakeDesk::Last() const { return locallink::OpenCommand(FKey, FServer.LastRequest().Body).Text; }

std::vector<std::uint64_t> FakeDesk::Counters() const {
  std::vector<std::uint64_t> counters;
  for (const auto& request : FServer.Requests()) counters.push_back(locallink::OpenCommand(FKey, request.Body).Counter);
  return counters;
}

}  // namespace kestrum::testing
