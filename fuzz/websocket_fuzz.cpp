// A binary message of the lab server on the station's websocket: a short answer
// to a state packet, or a request (envelope, XML, command), as the websocket
// client hands it on.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/crypto.h"
#include "fuzz/fixed_link.h"
#include "fuzz/fuzz_support.h"
#include "service/serverlink/server_request.h"
#include "service/serverlink/websocket_packet.h"

namespace {

using namespace kestrum;

using fuzz::TFixedLink;
const TBytes& kKey = fuzz::kLinkKey;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  fuzz::PrepareProcess();
  static TFixedLink link;
  static TServerRequestHandler requests(link);
  HandleWebsocketMessage(TBytes(AData, AData + ASize), link, requests);
  HandleWebsocketMessage(fuzz::CipherInput(AData, ASize, kKey), link, requests);
  return 0;
}
