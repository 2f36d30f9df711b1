#pragma once
// What the lab server answers to a user check, and the accounts that are never
// checked.
#include <string>
#include <string_view>

namespace kestrum {

struct TCheckUserResult {
  bool FCanLogin = true;
  std::string FAlertMessage;
  // Minutes; -1 when the answer gives none (or one out of range).
  int FSessionLimit = -1;
  int FAlertInterval = -1;
  bool FHideTimer = false;

  // The answer's document: a root of any name with the optional children
  // "can_login", "error_message", "session_limit", "alert_interval" and
  // "hide_timer"; a missing or unreadable child keeps its initial value.
  // Raises std::runtime_error for a text that is not XML.
  static TCheckUserResult Parse(std::string_view AText);
  // The log's text form ("Can login: True\n\r...").
  std::string ToString() const;
};

// AUser (without domain) is one of the settings' bypass accounts: a list
// separated by any white space, compared without regard to case.
bool IsBypassAccount(std::string_view ABypassAccounts, std::string_view AUser);

// The user check's request document.
std::string CheckUserRequest(std::string_view AUser, std::string_view ADomain, bool AIsAdmin,
                             std::string_view AHostname);

}  // namespace kestrum
