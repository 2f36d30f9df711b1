#pragma once
// The connection check of "Test Connection" and of the apply wizard: the
// outcome of the test request as the administrator reads it.
#include <string>
#include <string_view>

#include "common/communication.h"
#include "common/settings.h"

namespace kestrum {

// The test button calls a station the server does not know a success (the
// connection works, registration follows on apply); the wizard, which runs after
// the registration, a failure.
enum class TCheckForm { Test, Wizard };

struct TConnectionOutcome {
  bool Success = false;
  std::string Text;
  TRequestResult Result = rrError;
};

inline constexpr std::string_view kConnectionFailed =
    "Connection Test Failed.\nCheck firewall on the server and/or correct server IP address.";

// The text of a test answer (pure: no request).
TConnectionOutcome DescribeConnection(const TRequestAnswer& AAnswer, TCheckForm AForm);
// The test request with the given settings, described.
TConnectionOutcome CheckConnection(const TSettings& ASettings, TCheckForm AForm);

// "\n\r" pairs as single line breaks: the system's texts were written for both orders.
std::string NormalizeLineBreaks(std::string_view AText);

}  // namespace kestrum
