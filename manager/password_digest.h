#pragma once
// How passwords are stored: only the Base64 text of the MD5 digest of their
// UTF-8 bytes (the connection password as "password_hash", the instructor's
// unlock password as the product-key value "telephone").
#include <string>
#include <string_view>

#include "common/crypto.h"

namespace kestrum {

inline std::string PasswordDigest(std::string_view APassword) {
  return TBase64::EncodeBase64(TCrypto::CalculateMD5(APassword));
}

// The product-key value that holds the unlock password's digest.
inline constexpr std::string_view kUnlockPasswordValue = "telephone";

}  // namespace kestrum
