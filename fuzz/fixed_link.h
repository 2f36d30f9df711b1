#pragma once
// The station's side of the link to the lab server for the targets that feed it
// the server's requests: one connection password and one packet in flight.
#include <string>
#include <string_view>

#include "common/crypto.h"
#include "service/serverlink/server_request.h"

namespace kestrum::fuzz {

inline const TBytes kLinkKey = TBase64::DecodeBase64("kAFQmDzST7DWlj99KOF/cg==");

class TFixedLink final : public ILinkState {
 public:
  TBytes ConnectionPassword() override { return kLinkKey; }
  std::string PacketId() override { return "00112233445566778899AABBCCDDEEFF"; }
  bool DeliverResponse(std::string_view AId, std::string) override { return AId == PacketId(); }
};

}  // namespace kestrum::fuzz
