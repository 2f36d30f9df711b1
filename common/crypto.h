#pragma once
// The envelope cipher (AES-128-ECB with the system's key rule and PKCS#7
// padding), MD5 and Base64.
#include <cstddef>
#include <cstdint>
#include <istream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/types.h"

namespace kestrum {

// A cipher text that cannot be decrypted: "Invalid file format" for a length that
// is not a whole number of blocks, "Invalid padding" for a last block whose
// padding is not valid.
class ECryptoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class EBase64Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

TBytes ToBytes(std::string_view text);
std::string BytesToString(const TBytes& bytes);

class TCrypto {
 public:
  // Sixteen 0x01 bytes overwritten by the first up to 16 bytes of the password.
  static TBytes MakeKey(const TBytes& Password);

  static TBytes Encrypt(const TBytes& InputBytes, const TBytes& Password);
  static TBytes Encrypt(std::istream& InputStream, const TBytes& Password);
  static TBytes Decrypt(const TBytes& InputBytes, const TBytes& Password);
  // The stream is rewound to its start first.
  static TBytes Decrypt(std::istream& InputStream, const TBytes& Password);

  static TBytes CalculateMD5(const TBytes& AValue);
  static TBytes CalculateMD5(std::string_view AValue);  // of the UTF-8 bytes
  // HMAC-SHA-256 of the data under the key (32 bytes).
  static TBytes HmacSha256(const TBytes& AKey, const TBytes& AData);

  // Bytes from the system's random source; raises ECryptoError when it has none.
  static TBytes RandomBytes(std::size_t ACount);
  // A number in 0..AMax, uniformly, from the same source.
  static std::uint32_t RandomNumber(std::uint32_t AMax);

  // Whether two secrets are equal, in a time that depends on their lengths only
  // (a guess never learns how much of it was right).
  static bool SameSecret(std::string_view A, std::string_view B);
};

class TBase64 {
 public:
  static std::string EncodeBase64(std::string_view inStr);
  static std::string EncodeBase64(const TBytes& inBytes);
  // Whole groups of four characters; a shorter remainder is ignored. A character
  // outside the alphabet raises EBase64Error.
  static TBytes DecodeBase64(std::string_view CinLine);
};

}  // namespace kestrum
