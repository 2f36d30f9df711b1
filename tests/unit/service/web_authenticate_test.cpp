// WebAuthenticate against labsim: the outcomes table, the cached-accounts
// shortcut, a server that cannot be reached, and the password kept out of the
// station's log and labsim's.
#include "service/serverlink/web_authenticate.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "common/settings.h"
#include "tests/support/lab_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_root.h"

namespace kestrum {
namespace {

using nlohmann::json;

// The lab server is set up with this password; SetUp stores its hash in the settings.
constexpr const char* kLabPassword = "lab password";
// Written to sim/station.json in SetUp; requests send its computer name in capitals.
constexpr const char* kStation = R"({"computer_name": "Lab 07", "adapters": [
  {"name": "eth0", "mac": "00:1A:2B:3C:4D:5E", "pci": true, "up": true}]})";

// Accounts the lab server knows: alice has every optional field, bob none, carol only an
// agreement, and dave a refusal code 3 with a message.
const json kAccounts = json::parse(R"({"accounts": [
  {"name": "alice", "password": "pw-a", "user_id": "u17", "la": "House rules", "session_limit": 30,
   "alert_interval": 5, "hide_timer": true},
  {"name": "bob", "password": "pw-b"},
  {"name": "carol", "password": "pw-c", "la": "Accept this"},
  {"name": "dave", "password": "pw-d", "code": 3, "error_message": "Account is locked"}]})");

// A scenario whose webauth reply is this raw text, used to feed answers the client cannot read.
json WithAnswer(const std::string& AAnswer) { return json{{"webauth", {{"answer", AAnswer}}}}; }

// One row: the scenario and credentials, then each TAuthResult field expected back.
struct TOutcome {
  const char* Name;
  json Scenario;
  const char* User;
  const char* Password;
  bool SuccessServerAuth;
  int ResultCode;
  std::string ErrorMessage;
  std::string UserID;
  bool ShowLicenseAgreement;
  std::string LicenseAgreement;
  int SessionLimit;
  int AlertInterval;
  bool HideTimer;
};

// "Alice" matches alice but "PW-B" is refused for bob; UserID is the typed name unless the server
// sends one; -1 means no limit was given; replies the client cannot read give SuccessServerAuth
// false with kInternalServerErrorText; damaged optional fields are dropped while the valid
// alert_interval 2 is kept.
const TOutcome kOutcomes[] = {
    {"success with agreement and limits", {{"webauth", kAccounts}}, "Alice", "pw-a",
     true, 0, "", "u17", true, "House rules", 30, 5, true},
    {"success without agreement or limits", {{"webauth", kAccounts}}, "bob", "pw-b",
     true, 0, "", "bob", false, "", -1, -1, false},
    {"agreement without session limit", {{"webauth", kAccounts}}, "carol", "pw-c",
     true, 0, "", "carol", true, "Accept this", -1, -1, false},
    {"wrong password", {{"webauth", kAccounts}}, "bob", "PW-B",
     true, 1, "Wrong user name or password", "bob", false, "", -1, -1, false},
    {"unknown user", {{"webauth", kAccounts}}, "eve", "pw-b",
     true, 1, "Wrong user name or password", "eve", false, "", -1, -1, false},
    {"refused account", {{"webauth", kAccounts}}, "dave", "pw-d",
     true, 3, "Account is locked", "dave", false, "", -1, -1, false},
    {"one-byte answer", {{"webauth", kAccounts}, {"force_codes", {{"webauth", "0xF3"}}}}, "bob", "pw-b",
     false, 0, kInternalServerErrorText, "bob", false, "", -1, -1, false},
    {"not XML", WithAnswer("<response><auth_result>"), "bob", "pw-b",
     false, 0, kInternalServerErrorText, "bob", false, "", -1, -1, false},
    {"no auth_result", WithAnswer("<response><code>0</code></response>"), "bob", "pw-b",
     false, 0, kInternalServerErrorText, "bob", false, "", -1, -1, false},
    {"code not a number", WithAnswer("<r><auth_result><code>ok</code></auth_result></r>"), "bob", "pw-b",
     false, 0, kInternalServerErrorText, "bob", false, "", -1, -1, false},
    {"damaged optional fields are ignored",
     WithAnswer("<r><auth_result><code>0</code><session_limit>many</session_limit><alert_interval>2"
                "</alert_interval><hide_timer>?</hide_timer></auth_result></r>"),
     "bob", "pw-b", true, 0, "", "bob", false, "", -1, 2, false},
};

class WebAuthenticateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FRoot.WriteFile("sim/station.json", kStation);
    // Settings point at the lab server and hold the hash of its password.
    FSettings.SetServerUrl(FLab.GuardContextUrl());
    FSettings.SetPasswordHash(testing::PasswordHash(kLabPassword));
  }
  TAuthResult Authenticate(const std::string& AUser, const std::string& APassword, bool AMa = false,
                           const TParameterList& AParams = {}) {
    TAuthResult result;
    // Preset so the rows show WebAuthenticate overwrites the message, leaving it empty on success.
    result.ErrorMessage = "left over";
    WebAuthenticate(AUser, APassword, AParams, AMa, result, FSettings);
    return result;
  }

  testing::TempRoot FRoot;
  testing::ScopedPlatform FPlatform{FRoot};
  testing::LabServer FLab{FRoot, kLabPassword, json::object()};
  TSettings FSettings;
  testing::TLogCapture FLog;
};

TEST_F(WebAuthenticateTest, OutcomesTable) {
  for (const auto& c : kOutcomes) {
    // Each row swaps the scenario on the same running lab server.
    FLab.SetScenario(c.Scenario);
    const TAuthResult r = Authenticate(c.User, c.Password);
    EXPECT_EQ(r.SuccessServerAuth, c.SuccessServerAuth) << c.Name;
    EXPECT_EQ(r.ResultCode, c.ResultCode) << c.Name;
    EXPECT_EQ(r.ErrorMessage, c.ErrorMessage) << c.Name;
    EXPECT_EQ(r.UserID, c.UserID) << c.Name;
    EXPECT_EQ(r.ShowLicenseAgreement, c.ShowLicenseAgreement) << c.Name;
    EXPECT_EQ(r.LicenseAgreement, c.LicenseAgreement) << c.Name;
    EXPECT_EQ(r.SessionLimit, c.SessionLimit) << c.Name;
    EXPECT_EQ(r.AlertInterval, c.AlertInterval) << c.Name;
    EXPECT_EQ(r.HideTimer, c.HideTimer) << c.Name;
  }
  // Every request had the station's form: POST, HTTP/1.0, the host name URL-encoded.
  const auto lines = FLab.Lines("webauth");
  // One webauth line per row, so even the rows with unreadable replies sent a request.
  ASSERT_EQ(lines.size(), std::size(kOutcomes));
  for (const auto& line : lines) {
    // The lab server recorded no violations of the expected request form.
    EXPECT_FALSE(line.contains("violations")) << line.dump();
    EXPECT_EQ(line["station"], "LAB 07");  // the computer name in capitals, URL-encoded on the way
  }
}

TEST_F(WebAuthenticateTest, CachedAccountMatchAsksNoServer) {
  FLab.SetScenario({{"webauth", kAccounts}});
  // maint is not one of the server's accounts and no webauth line is logged, so with AMa true the
  // match is made without asking the server.
  const TAuthResult r = Authenticate("maint", "whatever", true);
  EXPECT_TRUE(r.Succeeded());
  EXPECT_EQ(r.UserID, "maint");
  EXPECT_EQ(r.ErrorMessage, "");
  EXPECT_TRUE(FLab.Lines("webauth").empty());
}

TEST_F(WebAuthenticateTest, UnreachableServerIsAFailureNotAnError) {
  // A free local port with nothing listening on it.
  FSettings.SetServerUrl("http://127.0.0.1:" + std::to_string(testing::FreeLocalPort()) + "/kestrum");
  const TAuthResult r = Authenticate("bob", "pw-b");
  EXPECT_FALSE(r.SuccessServerAuth);
  // Not being able to connect gives kCannotConnectText, and UserID still holds the typed name.
  EXPECT_EQ(r.ErrorMessage, kCannotConnectText);
  EXPECT_EQ(r.UserID, "bob");
}

TEST_F(WebAuthenticateTest, ParametersTravelAndThePasswordIsNeverLogged) {
  FLab.SetScenario({{"webauth", kAccounts}});
  // The finest level, so every message that could carry the password is written.
  TLogger::SetMainLevel(logFinest);
  TParameterList params;
  params.Add("room", "R2");
  EXPECT_TRUE(Authenticate("bob", "pw-b", false, params).Succeeded());
  // A password with XML special characters, which must be escaped on the way and still kept out of
  // the logs.
  EXPECT_FALSE(Authenticate("bob", "s3cret<&>", false, params).Succeeded());

  // The logged request shows the password as *** and sends the room as a named param element.
  EXPECT_TRUE(FLog.AnyContains("Webauth-xml: <command><name>webauth</name><params><username>bob</username>"
                               "<password>***</password><param name=\"room\">R2</param></params></command>"));
  // Neither password appears anywhere in the station's log.
  for (const auto& line : FLog.Lines()) {
    EXPECT_EQ(line.find("pw-b"), std::string::npos) << line;
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
  }
  // Nor in what the lab server logged about the requests.
  for (const auto& line : FLab.Log()) {
    EXPECT_EQ(line.dump().find("pw-b"), std::string::npos) << line.dump();
    EXPECT_EQ(line.dump().find("s3cret"), std::string::npos) << line.dump();
  }
}

}  // namespace
}  // namespace kestrum
