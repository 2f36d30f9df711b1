/*
 * Builds and reads the notice document with pugixml, and makes the per-launch secret and the byte
 * block that carries it with the answer key. NoticeDocument and ParseNoticeDocument are reverses,
 * as are HandOver and ReadHandOver, whose block holds the secret in its first kSecretSize bytes
 * and the key after it.
 */
#include "common/notice_link.h"

#include <sstream>

#include <pugixml.hpp>

#include "common/crypto.h"
#include "common/xml_input.h"

namespace kestrum::noticelink {

std::string NoticeDocument(const TNotice& ANotice) {
  pugi::xml_document document;
  pugi::xml_node root = document.append_child("response");
  root.append_child("title").text().set(ANotice.Title.c_str());
  root.append_child("message").text().set(ANotice.Message.c_str());
  std::ostringstream out;
  // Raw format without a declaration gives one unindented line:
  // <response><title>T</title><message>M</message></response>.
  document.save(out, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  return out.str();
}

std::optional<TNotice> ParseNoticeDocument(std::string_view AText) {
  if (AText.empty()) return std::nullopt;
  pugi::xml_document document;
  if (!LoadOutsideXml(document, AText)) return std::nullopt;
  const pugi::xml_node root = document.document_element();
  if (std::string_view(root.name()) != "response") return std::nullopt;
  const pugi::xml_node message = root.child("message");
  // A missing title is allowed and reads as empty; a missing message rejects the document.
  if (!message) return std::nullopt;
  return TNotice{root.child("title").text().as_string(), message.text().as_string()};
}

TBytes NewSecret() { return TCrypto::RandomBytes(kSecretSize); }

std::string SecretPassword(const TBytes& ASecret) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(ASecret.size() * 2);
  for (const auto byte : ASecret) {
    const auto value = static_cast<unsigned char>(byte);
    // High nibble first: byte 0x3c gives "3c", so 16 bytes make a 32-character password.
    text.push_back(kDigits[value >> 4]);
    text.push_back(kDigits[value & 0x0f]);
  }
  return text;
}

TBytes HandOver(const TBytes& ASecret, std::string_view AMessengerKey) {
  TBytes bytes = ASecret;
  // Padding or cutting to kSecretSize keeps the key at a fixed offset, whatever length the secret
  // has.
  bytes.resize(kSecretSize);
  const TBytes key = TCrypto::MakeKey(ToBytes(AMessengerKey));
  bytes.insert(bytes.end(), key.begin(), key.end());
  return bytes;
}

std::optional<THandOver> ReadHandOver(const TBytes& ABytes) {
  if (ABytes.size() != kHandOverSize) return std::nullopt;
  const TBytes secret(ABytes.begin(), ABytes.begin() + kSecretSize);
  // The secret comes back as its hex password, the form the fetch presents; the remaining bytes
  // are the key.
  return THandOver{SecretPassword(secret), TBytes(ABytes.begin() + kSecretSize, ABytes.end())};
}

std::string NoticePath(std::string_view AMessageId) { return "/?" + std::string(AMessageId); }

}  // namespace kestrum::noticelink
