#include "common/more_data_key.h"

#include "common/crypto.h"
#include "common/utils.h"

namespace kestrum {

namespace {

constexpr std::string_view kHistoricalPassword = "tK8w#pZ";

}  // namespace

std::string MoreDataPassword() { return TUtils::ReadRegistryKeyOr(kMoreDataPasswordValue, kHistoricalPassword); }

TBytes MoreDataKey() { return ToBytes(TBase64::EncodeBase64(TCrypto::CalculateMD5(MoreDataPassword()))); }

}  // namespace kestrum
