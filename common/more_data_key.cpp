/*
 * Supplies two passwords read from the product key, each with a built-in fallback, and turns each
 * into cipher-key bytes by the same MD5 and Base64 derivation.
 */
#include "common/more_data_key.h"

#include "common/crypto.h"
#include "common/utils.h"

namespace kestrum {

namespace {

constexpr std::string_view kHistoricalPassword = "tK8w#pZ";
constexpr std::string_view kHistoricalClassPassword = "Rm5uQ#ttwinu";

// The UTF-8 bytes of the Base64 text of the password's MD5 digest.
TBytes DigestKey(const std::string& APassword) {
  // Both keys go through this one derivation, so the two differ only by their passwords.
  return ToBytes(TBase64::EncodeBase64(TCrypto::CalculateMD5(APassword)));
}

}  // namespace

std::string MoreDataPassword() { return TUtils::ReadRegistryKeyOr(kMoreDataPasswordValue, kHistoricalPassword); }

TBytes MoreDataKey() { return DigestKey(MoreDataPassword()); }

std::string ClassDataPassword() {
  return TUtils::ReadRegistryKeyOr(kClassDataPasswordValue, kHistoricalClassPassword);
}

TBytes ClassDataKey() { return DigestKey(ClassDataPassword()); }

}  // namespace kestrum
