#pragma once
// The scenario's lab accounts: whom the "webauth" servlet lets log in and on
// what terms, and the cached-accounts document that "dataxchange" hands out.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kestrum::labsim {

// One account of the web authentication.
struct TWebauthAccount {
  std::string Name;      // compared without case
  std::string Password;  // compared exactly, as the station sends it
  std::string UserId;    // "user_id" of the answer; none when empty
  std::int32_t Code = 0;
  std::string ErrorMessage;
  std::optional<std::string> Agreement;  // "la"
  std::optional<std::int32_t> SessionLimit, AlertInterval;
  std::optional<bool> HideTimer;
  bool operator==(const TWebauthAccount&) const = default;
};

struct TWebauthScenario {
  std::vector<TWebauthAccount> Accounts;
  // The answer to an unknown user or a wrong password.
  std::int32_t RefusalCode = 1;
  std::string RefusalMessage = "Wrong user name or password";
  // A document sent (encrypted) in place of every built answer.
  std::optional<std::string> Answer;
  bool operator==(const TWebauthScenario&) const = default;
};

struct TMoreDataAdmin {
  std::string Name;
  std::string Password;  // clear text; the document holds its digest
  bool operator==(const TMoreDataAdmin&) const = default;
};

// The cached-accounts document.
struct TMoreDataScenario {
  std::optional<bool> DisableLoginWindow;  // "dll"; no attribute when unset
  bool MaintenanceEnabled = false;
  std::string MaintenanceUser;
  std::string MaintenancePassword;  // clear text
  std::vector<TMoreDataAdmin> Admins;
  // A document sent (encrypted) in place of the built one.
  std::optional<std::string> Document;
  bool operator==(const TMoreDataScenario&) const = default;
};

// Raise EScenarioError with the field's place.
TWebauthScenario ParseWebauth(const nlohmann::ordered_json& object);
TMoreDataScenario ParseMoreData(const nlohmann::ordered_json& object);

// The answer document of the "webauth" servlet for a user name and password.
std::string BuildWebauthAnswer(const TWebauthScenario& scenario, const std::string& user, const std::string& password);
// The cached-accounts document; password texts as the station compares them
// (Base64 of the MD5 digest of the clear text).
std::string BuildMoreDataDocument(const TMoreDataScenario& scenario);

}  // namespace kestrum::labsim
