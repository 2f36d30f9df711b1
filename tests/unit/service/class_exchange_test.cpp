// The service's relay of the instructor's class commands: the URL and body as
// the lab server gets them, the answers as the form gets them, a one-byte
// answer, a silent server; and the four commands against labsim.
#include "service/serverlink/class_exchange.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "common/crypto.h"
#include "common/more_data_key.h"
#include "common/settings.h"
#include "common/utils.h"
#include "tests/support/lab_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/recording_http_server.h"
#include "tests/support/temp_root.h"

namespace kestrum {
namespace {

using locallink::TClassAnswer;
using locallink::TClassRequest;
using nlohmann::json;
using testing::TCannedResponse;
using testing::TRecordingHttpServer;
using namespace std::chrono_literals;

// The lab password is used only as the input to testing::PasswordHash in SetUp, and labsim takes
// it as given to its constructor; the station's requests are sealed with the hash's text, not with
// this string.
constexpr const char* kLabPassword = "lab password";
// One adapter that is up. Its MAC is the only one in every expected query, and its computer name
// "Lab 07" reaches the server as "LAB%2007": upper-cased, with the space escaped.
constexpr const char* kStation = R"({"computer_name": "Lab 07", "adapters": [
  {"name": "eth0", "mac": "00:1A:2B:3C:4D:5E", "pci": true, "up": true}]})";

// Seals text the way the tests' canned answers are sealed, with ClassDataKey(). The requests are
// instead sealed with the password hash's text, so the two directions use different keys.
std::string Sealed(const std::string& AText) {
  return BytesToString(TCrypto::Encrypt(ToBytes(AText), ClassDataKey()));
}

class ClassExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root.WriteFile("sim/station.json", kStation);
    settings.SetPasswordHash(testing::PasswordHash(kLabPassword));
    // Each test's requests go under "/kestrum" on the recording server, which is why every
    // expected target begins with that path.
    settings.SetServerUrl(server.BaseUrl() + "/kestrum");
  }

  testing::TempRoot root;
  testing::ScopedPlatform platform{root};
  TSettings settings;
  TRecordingHttpServer server;
};

// What the lab server gets: the method, the query with the command between the
// host name and the MAC addresses, and the body sealed with the password hash's text.
TEST_F(ClassExchangeTest, RequestsAsTheLabServerGetsThem) {
  struct Case {
    TClassRequest request;
    const char* method;
    const char* body;  // decrypted with the password hash's text; nullptr: none sent
  };
  // Hour and minute reach the body only for start_class, and an empty minute becomes 0.
  // unlock_instructor drops its "9" and "9". end_class still sends a sealed body, which decrypts
  // to nothing. Only get_state sends no body at all.
  const Case cases[] = {
      {{"get_state", "", "", "", false}, "GET", nullptr},
      {{"start_class", "12 34", "7", "", false}, "POST",
       "<command><name>start_class</name><params><ssn>12 34</ssn><start_hour>7</start_hour>"
       "<start_minute>0</start_minute><anonymous>false</anonymous></params></command>"},
      {{"start_class", "2", "11", "45", true}, "POST",
       "<command><name>start_class</name><params><ssn>2</ssn><start_hour>11</start_hour>"
       "<start_minute>45</start_minute><anonymous>true</anonymous></params></command>"},
      {{"unlock_instructor", "1234", "9", "9", false}, "POST",
       "<command><name>unlock_instructor</name><params><ssn>1234</ssn></params></command>"},
      {{"end_class", "1234", "", "", false}, "POST", ""},
  };
  // One accepted answer serves every case, because this test looks only at what was sent.
  server.SetResponse(TCannedResponse::Bytes(Sealed("<result><error value=\"false\"/><message value=\"\"/></result>")));
  const TBytes stationKey = ToBytes(settings.PasswordHash());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.Command);
    // Clearing before each relay lets RequestCount prove that each command makes exactly one
    // request.
    server.ClearRequests();
    RelayClassExchange(c.request, settings);
    ASSERT_EQ(server.RequestCount(), 1u);
    const auto sent = server.LastRequest();
    EXPECT_EQ(sent.Method, c.method);
    EXPECT_EQ(sent.Version, "HTTP/1.0");
    EXPECT_EQ(sent.Target, "/kestrum/dataxchange?hostname=LAB%2007&command=" + c.request.Command +
                               "&mac=00:1A:2B:3C:4D:5E");
    if (c.body == nullptr) {
      EXPECT_TRUE(sent.Body.empty());
    } else {
      // The body is decrypted with the hash's bytes. A body sealed with any other key would not
      // yield the expected XML.
      EXPECT_EQ(BytesToString(TCrypto::Decrypt(ToBytes(sent.Body), stationKey)), c.body);
    }
  }
}

TEST_F(ClassExchangeTest, AnswersAsTheFormGetsThem) {
  struct Case {
    const char* name;
    const char* command;
    std::string answer;  // sent as it is
    TClassAnswer expected;
  };
  // The six answer fields, in order, are: relayed, received, state, faculty members, refused,
  // message. A class without a state element reads as "normal". An unparseable body or one sealed
  // with the wrong key counts as relayed but not received.
  const Case cases[] = {
      {"state", "get_state", Sealed("<class><state>unavailable</state></class>"),
       {true, true, "unavailable", {}, false, ""}},
      {"no state is normal", "get_state", Sealed("<class/>"), {true, true, "normal", {}, false, ""}},
      {"faculty list", "get_state",
       Sealed("<class><state>anon_class</state><faculty_members><member id=\"4\">Dr. Smith</member>"
              "<member id=\"9\">Ms. Jones</member></faculty_members></class>"),
       {true, true, "anon_class", {{4, "Dr. Smith"}, {9, "Ms. Jones"}}, false, ""}},
      {"state not XML", "get_state", Sealed("<class><state>"), {true, false, std::nullopt, {}, false, ""}},
      {"accepted", "start_class", Sealed("<result><error value=\"false\"/><message value=\"\"/></result>"),
       {true, true, std::nullopt, {}, false, ""}},
      {"refused", "unlock_instructor",
       Sealed("<result><error value=\"true\"/><message value=\"Invalid Faculty ID\"/></result>"),
       {true, true, std::nullopt, {}, true, "Invalid Faculty ID"}},
      {"another key", "end_class",
       BytesToString(TCrypto::Encrypt(ToBytes("<result/>"), ToBytes(settings.PasswordHash()))),
       {true, false, std::nullopt, {}, false, ""}},
      {"one byte", "end_class", std::string(1, '\xF3'), {true, false, std::nullopt, {}, false, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.SetResponse(TCannedResponse::Bytes(c.answer));
    testing::TLogCapture log;
    // Every case sends the same request fields, so only the command and the server's answer differ
    // between cases.
    EXPECT_EQ(RelayClassExchange({c.command, "1234", "7", "0", false}, settings), c.expected);
    if (c.answer.size() == 1) {
      // The lone byte 0xF3 is logged in decimal, as 243.
      EXPECT_TRUE(log.Has("Server short response 243"));
    }
    // Checked for every case, not only the failing ones: no log line may contain the password
    // hash.
    for (const auto& line : log.Lines()) EXPECT_EQ(line.find(settings.PasswordHash()), std::string::npos) << line;
  }
}

// A server that takes the request and says nothing does not hold the form: the
// exchange ends with its read time-out, not received.
TEST_F(ClassExchangeTest, ASilentServerTimesOut) {
  server.SetResponse(TCannedResponse::WithAction(TCannedResponse::TAction::Stall));
  testing::TLogCapture log;
  const auto started = std::chrono::steady_clock::now();
  const TClassAnswer answer = RelayClassExchange({"get_state", "", "", "", false}, settings);
  // Sixty seconds only bounds the wait; the test does not depend on the exact read time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
  EXPECT_TRUE(answer.Relayed);
  EXPECT_FALSE(answer.ResponseReceived);
  EXPECT_FALSE(answer.State.has_value());
  EXPECT_TRUE(log.AnyContains("Class exchange get_state failed"));
}

TEST_F(ClassExchangeTest, AnUnreachableServerIsNotReceived) {
  // Port 1 on the loopback address, where the connection is expected to fail before any answer
  // arrives.
  settings.SetServerUrl("http://127.0.0.1:1/kestrum");
  testing::TLogCapture log;
  const TClassAnswer answer = RelayClassExchange({"start_class", "1234", "7", "", false}, settings);
  EXPECT_FALSE(answer.ResponseReceived);
  EXPECT_TRUE(log.AnyContains("Class exchange start_class failed"));
}

// The four commands against labsim, which decrypts the request with the
// station's key and answers from its scenario.
TEST_F(ClassExchangeTest, TheFourCommandsAgainstLabsim) {
  // The scenario accepts the faculty id "1234" and refuses others with "Unknown faculty". It also
  // gives the state and faculty list that get_state must return.
  testing::LabServer lab{root, kLabPassword,
                         json::parse(R"({"classes": {"state": "anon_class",
                           "faculty_members": [{"id": 1, "name": "Dr. Smith"}], "faculty_ids": ["1234"],
                           "refusal_message": "Unknown faculty"}})")};
  settings.SetServerUrl(lab.GuardContextUrl());
  struct Case {
    TClassRequest request;
    TClassAnswer expected;
  };
  const Case cases[] = {
      {{"get_state", "", "", "", false}, {true, true, "anon_class", {{1, "Dr. Smith"}}, false, ""}},
      {{"start_class", "9999", "7", "", false}, {true, true, std::nullopt, {}, true, "Unknown faculty"}},
      {{"start_class", "1", "7", "30", true}, {true, true, std::nullopt, {}, false, ""}},
      {{"unlock_instructor", "1234", "", "", false}, {true, true, std::nullopt, {}, false, ""}},
      {{"end_class", "", "", "", false}, {true, true, std::nullopt, {}, false, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.Command + " " + c.request.Ssn);
    EXPECT_EQ(RelayClassExchange(c.request, settings), c.expected);
  }
  const auto lines = lab.Lines("dataxchange");
  // labsim logs one line per request, in the same order as the cases, so line i can be checked
  // against case i.
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i]["command"], cases[i].request.Command);
    EXPECT_EQ(lines[i]["station"], "LAB 07");
    EXPECT_FALSE(lines[i].contains("violations")) << lines[i].dump();
    EXPECT_FALSE(lines[i].contains("error")) << lines[i].dump();
    // The faculty id sent as ssn must appear nowhere in labsim's log line.
    EXPECT_EQ(lines[i].dump().find("1234"), std::string::npos) << lines[i].dump();
  }
}

}  // namespace
}  // namespace kestrum
