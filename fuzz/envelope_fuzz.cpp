// The envelope of the lab server's texts: an answer to the station's own
// request (one status byte, or a cipher text that must decrypt with valid
// padding to UTF-8), and a request the server sends (a websocket message or a
// POST to the command port: decrypted, checked as UTF-8, parsed as XML).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/communication.h"
#include "common/crypto.h"
#include "fuzz/fixed_link.h"
#include "fuzz/fuzz_support.h"
#include "service/serverlink/server_request.h"

namespace {

using namespace kestrum;

using fuzz::TFixedLink;
const TBytes& kKey = fuzz::kLinkKey;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  fuzz::PrepareProcess();
  const TBytes cipher = fuzz::CipherInput(AData, ASize, kKey);
  TCommunicationModule::DecodeResponse(cipher, kKey);

  static TFixedLink link;
  static TServerRequestHandler requests(link);
  // The command handler answers with the request itself, so that the reply is
  // encrypted too.
  static const bool handlerSet = [] {
    requests.SetCommandHandler([](const pugi::xml_document&, const std::string& AText) { return AText; });
    return true;
  }();
  (void)handlerSet;
  requests.DoHandleServerRequest(cipher);
  return 0;
}
