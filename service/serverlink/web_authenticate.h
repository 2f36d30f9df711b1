#pragma once
// The lab server's web authentication of a custom login: the typed user name
// and password go encrypted to the "webauth" servlet, which answers whether the
// user may log in and on what terms (agreement, session limit).
#include <string>

#include "service/serverlink/param_list.h"

namespace kestrum {

class TSettings;

// The result of a login check, as the UI module receives it.
struct TAuthResult {
  std::string UserID;
  std::string ErrorMessage;
  bool SuccessServerAuth = false;
  int ResultCode = 0;
  bool ShowLicenseAgreement = false;
  std::string LicenseAgreement;
  int SessionLimit = -1;
  int AlertInterval = -1;
  bool HideTimer = false;

  bool Succeeded() const { return SuccessServerAuth && ResultCode == 0; }
};

// The texts a failed authentication shows.
inline constexpr const char* kCannotConnectText = "Can not connect to Kestrum server";
inline constexpr const char* kInternalServerErrorText = "Internal Kestrum server error";

// The time-outs of the request: the user waits at the login form meanwhile.
inline constexpr int kWebAuthConnectTimeoutMs = 10000;
inline constexpr int kWebAuthReadTimeoutMs = 20000;

// Authenticates the user with the lab server of the settings and fills AResult,
// which starts from its initial values with UserID the typed user name. AMa: the
// caller has itself matched the user against the cached accounts; then nothing
// is sent and the result is a success. Every failure ends in ErrorMessage with
// SuccessServerAuth false; never raises. The password never reaches the log.
void WebAuthenticate(const std::string& AUserName, const std::string& APassword, const TParameterList& AParams,
                     bool AMa, TAuthResult& AResult, const TSettings& ASettings);

}  // namespace kestrum
