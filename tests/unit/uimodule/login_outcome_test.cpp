// What a login check's answer leads to in the login dialog.
#include <gtest/gtest.h>

#include "uimodule/login_form.h"

namespace kestrum {
namespace {

TAuthResult Result(bool ASuccess, int ACode, bool AAgreement) {
  TAuthResult result;
  result.SuccessServerAuth = ASuccess;
  result.ResultCode = ACode;
  result.ShowLicenseAgreement = AAgreement;
  return result;
}

TEST(LoginOutcome, OnlyASuccessWithResultZeroLogsIn) {
  struct TCase {
    const char* What;
    TAuthResult In;
    TLoginOutcome Expected;
  };
  const TCase cases[] = {
      {"accepted", Result(true, 0, false), TLoginOutcome::LoggedIn},
      {"accepted with an agreement", Result(true, 0, true), TLoginOutcome::Agreement},
      {"accepted with another result code", Result(true, 3, false), TLoginOutcome::Refused},
      {"an agreement without success", Result(false, 0, true), TLoginOutcome::Refused},
      // A request that failed leaves the record as it was made.
      {"no answer", TAuthResult{}, TLoginOutcome::Refused},
  };
  for (const TCase& c : cases) EXPECT_EQ(DecideLogin(c.In), c.Expected) << c.What;
}

}  // namespace
}  // namespace kestrum
