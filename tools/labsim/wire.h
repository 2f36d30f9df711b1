#pragma once
// The lab server's side of the station's wire formats: one-byte answers, URL
// query texts, registration tokens, websocket packet ids and the short binary
// messages of the websocket channel.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace kestrum::labsim {

// One-byte answers of the server.
inline constexpr std::uint8_t kNotRecognized = 0xF0;
inline constexpr std::uint8_t kDecryptFailed = 0xF1;
inline constexpr std::uint8_t kNoChange = 0xF2;
inline constexpr std::uint8_t kBanned = 0xF3;

// "0xF2" for the log.
std::string CodeText(std::uint8_t code);
// "0xF1", "F1", "241": the forms a scenario may use; nullopt for anything else.
std::optional<std::uint8_t> ParseCode(std::string_view text);

// One name=value part of a query, in the order sent. RawValue is as it stood in
// the URL, Value percent-decoded ("+" is not a blank: the station encodes it).
struct TQueryParam {
  std::string Name;
  std::string RawValue;
  std::string Value;
};

// Splits a raw query (the text after "?") at "&"; empty parts (the station's
// URLs may end in "&") are skipped. nullopt when a percent escape is malformed.
std::optional<std::vector<TQueryParam>> ParseQuery(std::string_view rawQuery);
std::optional<std::string> PercentDecode(std::string_view text);
// The first value of a parameter; nullopt when absent.
std::optional<std::string> ParamValue(const std::vector<TQueryParam>& params, std::string_view name);
std::vector<std::string> ParamValues(const std::vector<TQueryParam>& params, std::string_view name);

// The station's URL encoding of one value: the characters * < > # % " { } | \ ^ [ ] ` +
// and every byte at or below 32 or at or above 128 become "%XX"; everything else stays.
std::string EncodeUrlPart(std::string_view text);
// The MAC parameters as the station appends them: "mac=A&mac=B" (empty for none).
std::string MacParameters(const std::vector<std::string>& macs, std::string_view name = "mac");

// Valid UTF-8 text of decrypted bytes; nullopt when the bytes do not decrypt with
// valid padding or are not UTF-8.
std::optional<std::string> DecryptText(const TBytes& cipher, const TBytes& key);
TBytes EncryptText(std::string_view text, const TBytes& key);

// The nonce inside a registration token: Base64 text of the nonce encrypted with
// the station secret. A nonce is 2 to 10 decimal digits; nullopt for anything else.
std::optional<std::string> DecodeToken(std::string_view base64, const TBytes& secret);
// The text inside an identification parameter of the websocket upgrade (Base64 of
// the text encrypted with the connection password); nullopt when it does not decrypt.
std::optional<std::string> DecodeSealed(std::string_view base64, const TBytes& key);

// The station secret from the server password: the MD5 digest of its UTF-8 bytes,
// which is what the station's password_hash holds in Base64.
TBytes SecretFromPassword(std::string_view password);

// Websocket packet ids: 16 bytes, written as 32 upper-case hex digits.
using TPacketId = std::array<std::uint8_t, 16>;
std::string PacketIdText(const TPacketId& id);
// Exactly 32 hex digits (either case); nullopt otherwise.
std::optional<TPacketId> ParsePacketId(std::string_view text);

// The 19-byte no-change message: the packet id and the three low-order bytes of
// the no-change code, most significant first.
inline constexpr std::size_t kNoChangeMessageSize = 19;
inline constexpr std::size_t kShortAnswerSize = 17;
inline constexpr std::uint32_t kNoChangeCodeMask = 0xFFFFFF;
struct TNoChangeMessage {
  TPacketId Id{};
  std::uint32_t Code = 0;
};
std::optional<TNoChangeMessage> ParseNoChangeMessage(const TBytes& message);
TBytes MakeNoChangeMessage(const TPacketId& id, std::uint32_t code);
// The 17-byte short answer: the packet id and one answer code.
TBytes MakeShortAnswer(const TPacketId& id, std::uint8_t code);
struct TShortAnswer {
  TPacketId Id{};
  std::uint8_t Code = 0;
};
std::optional<TShortAnswer> ParseShortAnswer(const TBytes& message);

// The station compares protocol versions as texts, character by character, so
// "2.10" is below "2.2".
bool VersionAtLeast(std::string_view version, std::string_view floor);

// Six pairs of upper-case hex digits joined by ":".
bool IsMacText(std::string_view text);

// ASCII upper case, the form in which station names are compared.
std::string UpperCase(std::string_view text);

}  // namespace kestrum::labsim
