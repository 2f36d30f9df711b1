/*
 * Converts between the lab server's values and the station's wire texts and bytes: answer codes,
 * URL queries and values, sealed Base64 texts, packet ids and the fixed-size websocket messages.
 * The parsers report bad input as nullopt, and crypto and Base64 exceptions are caught and turned
 * into nullopt as well. A sealed text goes from Base64 to cipher bytes, then to decrypted bytes,
 * then to UTF-8 text, and DecodeToken adds the nonce's digit check on top of DecodeSealed. The
 * byte messages all start with the 16-byte packet id, followed by either one code byte or three.
 */
#include "tools/labsim/wire.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "common/crypto.h"
#include "common/utils.h"

namespace kestrum::labsim {

namespace {

// The value of one hex digit in either case, or -1 for any other character. Callers reject d >=
// base, so the same table also serves decimal.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Space and control bytes (32 and below), every byte of 128 and above (so each byte of a
// multi-byte UTF-8 character) and the listed special characters.
bool NeedsEncoding(unsigned char c) {
  static constexpr std::string_view kSpecial = "*<>#%\"{}|\\^[]`+";
  return c <= 32 || c >= 128 || kSpecial.find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string CodeText(std::uint8_t code) { return fmt::format("0x{:02X}", code); }

std::optional<std::uint8_t> ParseCode(std::string_view text) {
  // "0x" marks hex; so do two characters one of which is a letter ("F1"); else decimal.
  std::string t = Trim(text);
  int base = 10;
  // A leading "0x" needs at least one digit after it. "0x" alone falls to the two-character test,
  // where 'x' is no hex letter, so it is read as decimal and rejected.
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    t.erase(0, 2);
    base = 16;
  } else if (t.size() == 2 && std::any_of(t.begin(), t.end(), [](char c) { return HexDigit(c) > 9; })) {
    // Only a hex letter makes a two-character text hex: "F1" is 241, while "12" stays decimal 12.
    base = 16;
  }
  // At most three digits, so "0x100" reaches the range check as "100", which is 256, and fails
  // there.
  if (t.empty() || t.size() > 3) return std::nullopt;
  int value = 0;
  for (char c : t) {
    const int d = HexDigit(c);
    if (d < 0 || d >= base) return std::nullopt;
    value = value * base + d;
  }
  // Three decimal digits can reach 999, so "256" is rejected here.
  if (value > 255) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

std::optional<std::string> PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // A '%' needs two more characters: in "a%4" the '%' at index 1 has only one after it.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = HexDigit(text[i + 1]);
    const int lo = HexDigit(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // hi and lo are 0..15, so the byte is 0..255; "%2B" gives '+'.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::optional<std::vector<TQueryParam>> ParseQuery(std::string_view rawQuery) {
  std::vector<TQueryParam> params;
  std::size_t start = 0;
  // The <= lets the loop see the part after a final '&', which is empty and skipped. An empty
  // query gives no parameters.
  while (start <= rawQuery.size()) {
    std::size_t end = rawQuery.find('&', start);
    if (end == std::string_view::npos) end = rawQuery.size();
    const std::string_view part = rawQuery.substr(start, end - start);
    if (!part.empty()) {
      // Without '=' the whole part is the name, and RawValue and Value stay empty, so "flag" and
      // "flag=" read alike.
      const std::size_t eq = part.find('=');
      TQueryParam p;
      const auto name = PercentDecode(part.substr(0, eq));
      if (!name) return std::nullopt;
      p.Name = *name;
      if (eq != std::string_view::npos) {
        p.RawValue = std::string(part.substr(eq + 1));
        const auto value = PercentDecode(p.RawValue);
        if (!value) return std::nullopt;
        p.Value = *value;
      }
      params.push_back(std::move(p));
    }
    start = end + 1;
  }
  return params;
}

std::optional<std::string> ParamValue(const std::vector<TQueryParam>& params, std::string_view name) {
  for (const auto& p : params) {
    // Names compare exactly, after percent-decoding.
    if (p.Name == name) return p.Value;
  }
  return std::nullopt;
}

std::vector<std::string> ParamValues(const std::vector<TQueryParam>& params, std::string_view name) {
  std::vector<std::string> values;
  for (const auto& p : params) {
    if (p.Name == name) values.push_back(p.Value);
  }
  return values;
}

std::string EncodeUrlPart(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (NeedsEncoding(c)) {
      // Byte 0xC3 becomes "%C3", a blank "%20" and '+' "%2B".
      out += fmt::format("%{:02X}", c);
    } else {
      out += ch;
    }
  }
  return out;
}

std::string MacParameters(const std::vector<std::string>& macs, std::string_view name) {
  std::string out;
  for (const auto& mac : macs) {
    if (!out.empty()) out += '&';
    // Each MAC is encoded; the name is written as given.
    out += std::string(name) + "=" + EncodeUrlPart(mac);
  }
  return out;
}

std::optional<std::string> DecryptText(const TBytes& cipher, const TBytes& key) {
  try {
    std::string text = BytesToString(TCrypto::Decrypt(cipher, key));
    // Bytes that decrypt but are not UTF-8 are refused like a failed decryption.
    if (!IsValidUtf8(text)) return std::nullopt;
    return text;
  } catch (const ECryptoError&) {
    return std::nullopt;
  }
}

TBytes EncryptText(std::string_view text, const TBytes& key) { return TCrypto::Encrypt(ToBytes(text), key); }

std::optional<std::string> DecodeSealed(std::string_view base64, const TBytes& key) {
  try {
    return DecryptText(TBase64::DecodeBase64(base64), key);
  } catch (const EBase64Error&) {
    return std::nullopt;
  }
}

std::optional<std::string> DecodeToken(std::string_view base64, const TBytes& secret) {
  // A nonce is two numbers of 0..65534 written one after the other.
  auto nonce = DecodeSealed(base64, secret);
  // Each number of 0..65534 takes 1 to 5 digits, so two of them take 2 to 10.
  if (!nonce || nonce->size() < 2 || nonce->size() > 10) return std::nullopt;
  if (!std::all_of(nonce->begin(), nonce->end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  return nonce;
}

TBytes SecretFromPassword(std::string_view password) { return TCrypto::CalculateMD5(password); }

std::string PacketIdText(const TPacketId& id) {
  std::string out;
  // Always upper-case digits, so the text of a parsed id may differ in case from the text it came
  // from.
  for (auto b : id) out += fmt::format("{:02X}", b);
  return out;
}

std::optional<TPacketId> ParsePacketId(std::string_view text) {
  if (text.size() != 32) return std::nullopt;
  TPacketId id{};
  for (std::size_t i = 0; i < id.size(); ++i) {
    // Two hex digits per byte, high nibble first.
    const int hi = HexDigit(text[2 * i]);
    const int lo = HexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return id;
}

std::optional<TNoChangeMessage> ParseNoChangeMessage(const TBytes& message) {
  if (message.size() != kNoChangeMessageSize) return std::nullopt;
  TNoChangeMessage m;
  std::copy_n(message.begin(), m.Id.size(), m.Id.begin());
  // Bytes 16 to 18 form a big-endian 24-bit code: 0x01 0x02 0x03 give 0x010203.
  m.Code = (std::uint32_t{message[16]} << 16) | (std::uint32_t{message[17]} << 8) | message[18];
  return m;
}

TBytes MakeNoChangeMessage(const TPacketId& id, std::uint32_t code) {
  TBytes out(id.begin(), id.end());
  // Only the three low-order bytes are written, so code 0x12345678 goes out as 0x345678.
  out.push_back(static_cast<std::uint8_t>(code >> 16));
  out.push_back(static_cast<std::uint8_t>(code >> 8));
  out.push_back(static_cast<std::uint8_t>(code));
  return out;
}

TBytes MakeShortAnswer(const TPacketId& id, std::uint8_t code) {
  TBytes out(id.begin(), id.end());
  out.push_back(code);
  return out;
}

std::optional<TShortAnswer> ParseShortAnswer(const TBytes& message) {
  if (message.size() != kShortAnswerSize) return std::nullopt;
  TShortAnswer a;
  std::copy_n(message.begin(), a.Id.size(), a.Id.begin());
  // The single code byte follows the id at index 16.
  a.Code = message[16];
  return a;
}

// Equal texts count as at least the floor.
bool VersionAtLeast(std::string_view version, std::string_view floor) { return version >= floor; }

bool IsMacText(std::string_view text) {
  if (text.size() != 17) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Positions 2, 5, 8, 11 and 14 hold the colons; lower-case hex digits are refused.
    if (i % 3 == 2) {
      if (c != ':') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

std::string UpperCase(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char keeps std::toupper defined for bytes above 127.
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace kestrum::labsim
