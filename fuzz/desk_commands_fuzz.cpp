// The service's commands to StationDesk, as StationDesk's command server takes
// them: the seal checked against replay, the text decrypted and parsed, the
// command read; a "set_settings" command's settings applied as StationDesk
// applies them.
#include <cstddef>
#include <cstdint>
#include <exception>

#include <pugixml.hpp>

#include "common/local_link.h"
#include "common/settings.h"
#include "fuzz/fuzz_support.h"
#include "uimodule/desk_command.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  using namespace kestrum;
  fuzz::PrepareProcess();
  static const TBytes key(locallink::kLinkKeySize, 0x3C);
  static std::uint64_t counter = 0;
  // An odd first byte seals the rest as the service would (a fresh counter);
  // an even one hands the rest over as the body.
  std::string body;
  if (ASize > 0 && (AData[0] & 1) != 0) {
    const TBytes sealed = locallink::SealCommand(key, ++counter, fuzz::AsText(AData + 1, ASize - 1));
    body.assign(sealed.begin(), sealed.end());
  } else if (ASize > 0) {
    body = std::string(fuzz::AsText(AData + 1, ASize - 1));
  }
  static locallink::TCommandCounter commands;
  try {
    pugi::xml_document document;
    const pugi::xml_node command = locallink::ParseLinkXml(commands.Accept(key, body), document);
    const TDeskCommand read = ReadDeskCommand(command);
    if (read.Kind == TDeskCommandKind::SetSettings) {
      TSettings settings;
      settings.FillSettings(read.Element, false);
    }
  } catch (const std::exception&) {
  }
  return 0;
}
