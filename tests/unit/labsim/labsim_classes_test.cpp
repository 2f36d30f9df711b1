// labsim's class commands of "dataxchange", driven through its protocol object:
// the answers from the scenario, the requests it checks, and the lock status a
// started class gives the station in its next control state.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <sstream>

#include "common/crypto.h"
#include "common/more_data_key.h"
#include "tests/support/temp_root.h"
#include "tools/labsim/lab_protocol.h"

namespace kestrum::labsim {
namespace {

using testing::TempRoot;

// The station starts locked. The class section is in anon_class state, lists member 5 "Dr. Smith"
// and faculty ID "1234", and refuses with "Unknown faculty", the message in kRefused below.
constexpr const char* kScenario = R"({"lock_status": "locked",
  "classes": {"state": "anon_class", "faculty_members": [{"id": 5, "name": "Dr. Smith"}],
              "faculty_ids": ["1234"], "refusal_message": "Unknown faculty"}})";

// Each test gets a fresh directory, a scenario loaded from it and a protocol under "/kestrum".
// Every exchange is logged into logText, where Lines reads it back.
class LabsimClasses : public ::testing::Test {
 protected:
  TempRoot root;
  TBytes secret = SecretFromPassword("lab secret");
  std::ostringstream logText;
  TExchangeLog log{logText};
  // Declared before protocol, so the scenario source handed to the protocol is destroyed after the
  // protocol.
  std::unique_ptr<TScenarioSource> scenarios;
  std::unique_ptr<TLabProtocol> protocol;
  // The connection password from registration. It stays empty until the first NextLockStatus
  // registers the station.
  TBytes connection;

  void SetUp() override {
    root.WriteFile("scenario.json", kScenario);
    scenarios = std::make_unique<TScenarioSource>(root / "scenario.json");
    scenarios->Load();
    protocol = std::make_unique<TLabProtocol>(secret, "/kestrum", *scenarios, log);
  }

  THttpAnswer Send(const std::string& method, const std::string& path, const std::string& query,
                   const std::string& body = "") {
    // The request is HTTP/1.0 from client address 127.0.0.1.
    return protocol->HandleHttp({method, "HTTP/1.0", path, query, "127.0.0.1", body});
  }

  // A class command as the station sends it; the decrypted answer ("" for a one-byte one).
  std::string Command(const std::string& command, const std::string& document, const std::string& method = "") {
    const bool state = command == "get_state";
    // get_state goes as a GET with no body. Every other document is encrypted under the Base64
    // text of the secret, taken as bytes.
    const std::string body =
        state ? "" : BytesToString(EncryptText(document, ToBytes(TBase64::EncodeBase64(secret))));
    const auto answer = Send(method.empty() ? (state ? "GET" : "POST") : method, "/kestrum/dataxchange",
                             "hostname=LAB-07&command=" + command + "&mac=00:1A:2B:3C:4D:5E", body);
    // An answer of zero or one byte is a bare code, not a document, so it is returned as "".
    if (answer.Body.size() <= 1) return "";
    // Answers come back under ClassDataKey, not the request key. "undecryptable" makes a wrong key
    // show up as a mismatch rather than as an empty text.
    return DecryptText(ToBytes(answer.Body), ClassDataKey()).value_or("undecryptable");
  }

  // The lock status of the station's next control state.
  std::string NextLockStatus() {
    if (connection.empty()) {
      // Registration sends "417209" encrypted with the secret, then Base64-encoded and
      // URL-encoded. The answer is opened with that same text.
      const std::string token =
          EncodeUrlPart(TBase64::EncodeBase64(TCrypto::Encrypt(ToBytes("417209"), secret)));
      const auto answer = Send("GET", "/kestrum/guard",
                               "register_me=" + token +
                                   "&f=13&platform=Win32NT&guard_port=8087&hostname=LAB-07&mac=00:1A:2B:3C:4D:5E");
      pugi::xml_document document;
      document.load_string(DecryptText(ToBytes(answer.Body), ToBytes("417209")).value_or("").c_str());
      const auto control = document.document_element().child("control_state");
      // The connection password is kept, so later calls go on as keepalives instead of registering
      // again.
      connection = TBase64::DecodeBase64(control.child("settings").child_value("communicate_password"));
      // The first call returns the lock status of the registration answer itself.
      return control.child_value("lock_status");
    }
    const std::string packet =
        "<command version=\"1.0.0.1\"><name>i_am_alive</name><active_state><lock_status>locked</lock_status>"
        "</active_state><client_time>2024-01-01T10:00:00</client_time></command>";
    const auto answer =
        Send("POST", "/kestrum/guard", "hostname=LAB-07&", BytesToString(EncryptText(packet, connection)));
    pugi::xml_document document;
    document.load_string(DecryptText(ToBytes(answer.Body), connection).value_or("").c_str());
    return document.document_element().child("control_state").child_value("lock_status");
  }

  std::vector<nlohmann::json> Lines() {
    std::vector<nlohmann::json> lines;
    std::istringstream in(logText.str());
    for (std::string line; std::getline(in, line);) {
      auto entry = nlohmann::json::parse(line);
      // Each log line is one JSON object. Only "dataxchange" entries are kept, so registration and
      // keepalive entries never shift the indexes the tests compare.
      if (entry.value("kind", "") == "dataxchange") lines.push_back(std::move(entry));
    }
    return lines;
  }
};

std::string StartClass(const std::string& ssn, const std::string& hour, bool anonymous) {
  // start_minute is always 0; only the ID, the hour and the anonymous flag vary.
  return "<command><name>start_class</name><params><ssn>" + ssn + "</ssn><start_hour>" + hour +
         "</start_hour><start_minute>0</start_minute><anonymous>" + (anonymous ? "true" : "false") +
         "</anonymous></params></command>";
}

constexpr const char* kAccepted = "<result><error value=\"false\"/><message value=\"\"/></result>";
constexpr const char* kRefused = "<result><error value=\"true\"/><message value=\"Unknown faculty\"/></result>";

TEST_F(LabsimClasses, CommandsAnswerFromTheScenarioAndAStartedClassUnlocksTheStation) {
  struct Step {
    const char* name;
    std::string command;
    std::string document;
    std::string answer;
    const char* lockAfter;
  };
  // Trace: get_state answers with the state and the member list. ID "9999" is refused. Member "5"
  // is refused when typed (anonymous false) but accepted when picked (anonymous true), and the
  // station then unlocks. end_class locks it again, and unlock_instructor with faculty ID "1234"
  // unlocks it.
  const Step steps[] = {
      {"state", "get_state", "",
       "<class><state>anon_class</state><faculty_members><member id=\"5\">Dr. Smith</member></faculty_members></class>",
       "locked"},
      {"unknown typed ID", "start_class", StartClass("9999", "7", false), kRefused, "locked"},
      {"typed ID of a listed member", "start_class", StartClass("5", "7", false), kRefused, "locked"},
      {"listed member picked", "start_class", StartClass("5", "7", true), kAccepted, "unlocked"},
      {"end of the class", "end_class", "", kAccepted, "locked"},
      {"instructor's unlock", "unlock_instructor",
       "<command><name>unlock_instructor</name><params><ssn>1234</ssn></params></command>", kAccepted, "unlocked"},
  };
  // This first call registers the station and gets the scenario's "locked".
  EXPECT_EQ(NextLockStatus(), "locked");
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(Command(step.command, step.document), step.answer);
    EXPECT_EQ(NextLockStatus(), step.lockAfter);
  }
  const auto lines = Lines();
  // Exactly one dataxchange entry per step, and none carries violations. The faculty ID "1234"
  // sent by the last step appears in no entry.
  ASSERT_EQ(lines.size(), std::size(steps));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i]["command"], steps[i].command);
    EXPECT_FALSE(lines[i].contains("violations")) << lines[i].dump();
    EXPECT_EQ(lines[i].dump().find("1234"), std::string::npos) << lines[i].dump();
  }
}

TEST_F(LabsimClasses, DeparturesAndRefusalsAreLogged) {
  struct Case {
    const char* name;
    std::string command;
    std::string document;
    std::string method;
    const char* logged;  // in "violations" or "error"
    bool answered;
  };
  // Hour 13 and a get_state by POST are still answered, with a violation logged. A document that
  // is not XML and an unknown command get only a bare code, with an error logged.
  const Case cases[] = {
      {"hour 13", "start_class", StartClass("1234", "13", false), "", "start_hour is not 1..12", true},
      {"state by POST", "get_state", "", "POST", "sent with POST", true},
      {"not XML", "unlock_instructor", "<command>", "", "the request is not XML", false},
      {"unknown command", "get_more", "<command/>", "", "unknown class command", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Answered means Command returned text, that is, a body longer than one byte.
    EXPECT_EQ(!Command(c.command, c.document, c.method).empty(), c.answered);
    EXPECT_NE(Lines().back().dump().find(c.logged), std::string::npos) << Lines().back().dump();
  }
  // The file is rewritten without calling Load, yet the next get_state sees no classes section, so
  // the source picks up the changed file.
  root.WriteFile("scenario.json", "{}");
  EXPECT_EQ(Command("get_state", ""), "");
  EXPECT_EQ(Lines().back()["error"], "the scenario has no classes");
}

TEST(LabsimClassesScenario, BadSectionsAreRefusedWithTheirPlace) {
  // A non-text state, a non-integer member id, a member without an id and an unknown key in the
  // section each make ParseScenario throw.
  EXPECT_THROW(ParseScenario(R"({"classes": {"state": 3}})"), EScenarioError);
  EXPECT_THROW(ParseScenario(R"({"classes": {"faculty_members": [{"id": "x", "name": "a"}]}})"), EScenarioError);
  EXPECT_THROW(ParseScenario(R"({"classes": {"faculty_members": [{"name": "a"}]}})"), EScenarioError);
  EXPECT_THROW(ParseScenario(R"({"classes": {"teachers": []}})"), EScenarioError);
  // Faculty IDs are taken as numbers or texts and kept as texts, and a section without a state
  // gets "normal".
  const TScenario s = ParseScenario(R"({"classes": {"faculty_ids": [1234, "77"]}})");
  ASSERT_TRUE(s.Classes);
  EXPECT_EQ(s.Classes->FacultyIds, (std::vector<std::string>{"1234", "77"}));
  EXPECT_EQ(s.Classes->State, "normal");
}

}  // namespace
}  // namespace kestrum::labsim
