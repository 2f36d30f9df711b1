/*
 * Converts packet ids between their 32-hex-digit text and 16 raw bytes, builds the outgoing
 * no-change message, and sorts incoming binary messages. HandleWebsocketMessage takes a 17-byte
 * message as a short answer and delivers it to the link state by id. Any other message goes to the
 * request handler, whose reply is returned for sending.
 */
#include "service/serverlink/websocket_packet.h"

#include <charconv>

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/logger.h"
#include "service/serverlink/server_request.h"

namespace kestrum {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string MakePacketId() {
  TBytes random = TCrypto::RandomBytes(kPacketIdBytes);
  std::uint8_t* bytes = random.data();
  // The version and variant bits of a random GUID.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return PacketIdFromBytes(bytes);
}

TBytes PacketIdToBytes(std::string_view APacketId) {
  TBytes bytes(kPacketIdBytes, 0);
  // A wrong length, like a non-hex digit below, yields 16 zero bytes rather than a partial id.
  if (APacketId.size() != 2 * kPacketIdBytes) return bytes;
  for (std::size_t i = 0; i < kPacketIdBytes; ++i) {
    const int high = HexValue(APacketId[2 * i]);
    const int low = HexValue(APacketId[2 * i + 1]);
    if (high < 0 || low < 0) return TBytes(kPacketIdBytes, 0);
    // Each pair is read as high nibble then low; for example, "4F" gives 4*16+15 = 79.
    bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return bytes;
}

std::string PacketIdFromBytes(const std::uint8_t* ABytes) {
  std::string id;
  id.reserve(2 * kPacketIdBytes);
  for (std::size_t i = 0; i < kPacketIdBytes; ++i) {
    // The digits are always upper case, so an id parsed from lower-case text comes back upper
    // case.
    id += kHexDigits[ABytes[i] >> 4];
    id += kHexDigits[ABytes[i] & 0x0F];
  }
  return id;
}

TBytes BuildNoChangeMessage(std::string_view APacketId, std::string_view ANoChangeCode) {
  TBytes message = PacketIdToBytes(APacketId);
  std::uint64_t code = 0;
  const auto [end, error] = std::from_chars(ANoChangeCode.data(), ANoChangeCode.data() + ANoChangeCode.size(), code);
  // An empty code, one with trailing text, or one out of range for 64 bits becomes 0. Only the low
  // 24 bits are kept: 70000 is 0x011170, which gives the bytes 0x01, 0x11 and 0x70.
  if (error != std::errc() || end != ANoChangeCode.data() + ANoChangeCode.size()) code = 0;
  message.push_back(static_cast<std::uint8_t>((code >> 16) & 0xFF));
  message.push_back(static_cast<std::uint8_t>((code >> 8) & 0xFF));
  message.push_back(static_cast<std::uint8_t>(code & 0xFF));
  return message;
}

TBytes HandleWebsocketMessage(const TBytes& AData, ILinkState& AState, TServerRequestHandler& ARequests) {
  // Size alone decides the kind. With exactly 17 bytes, the last byte is the answer code, passed
  // on as a one-character string.
  if (AData.size() == kShortAnswerSize) {
    const std::string id = PacketIdFromBytes(AData.data());
    TLogger::Fine("Received websocket short answer with id " + id);
    if (!AState.DeliverResponse(id, std::string(1, static_cast<char>(AData[kPacketIdBytes])))) {
      TLogger::Fine("Unexpected response id");
    }
    // A short answer never produces a reply.
    return {};
  }
  TBytes reply = ARequests.DoHandleServerRequest(AData);
  if (!reply.empty()) TLogger::Fine(fmt::format("result size {}", reply.size()));
  return reply;
}

}  // namespace kestrum
