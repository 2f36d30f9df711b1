#pragma once
// The binary messages of the websocket to the lab server: the packet ids, the
// no-change message, and what a message from the server is (a short answer to
// a state packet, or a request).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/types.h"

namespace kestrum {

class ILinkState;
class TServerRequestHandler;

// Packet ids: 32 upper-case hex digits, the text of 16 bytes.
inline constexpr std::size_t kPacketIdBytes = 16;
// A fresh id from the system's random source (a version-4 GUID's bytes).
std::string MakePacketId();
// The 16 bytes of an id; all zero when the id is not 32 hex digits.
TBytes PacketIdToBytes(std::string_view APacketId);
// The id of 16 bytes (ABytes holds at least 16).
std::string PacketIdFromBytes(const std::uint8_t* ABytes);

// The 19-byte no-change message: the id's 16 bytes, then the three low-order
// bytes of the decimal code, most significant first (0 when the code is not a
// number).
TBytes BuildNoChangeMessage(std::string_view APacketId, std::string_view ANoChangeCode);

// The short answer of the server: 16 id bytes and the answer code.
inline constexpr std::size_t kShortAnswerSize = 17;
inline constexpr std::size_t kNoChangeMessageSize = 19;

// One binary message from the server: a short answer goes to the state as the
// answer of its packet; anything else is a request for ARequests. The reply to
// send back; empty for none.
TBytes HandleWebsocketMessage(const TBytes& AData, ILinkState& AState, TServerRequestHandler& ARequests);

}  // namespace kestrum
