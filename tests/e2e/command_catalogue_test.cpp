// The lab server's command catalogue through the real executables: labsim sends
// each command to the station service on the simulated station, over HTTP to
// its command port and over the websocket, and the answer and the station's
// recorded effect are those of the catalogue.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "common/crypto.h"
#include "tests/support/lab_fixture.h"
#include "tests/support/sim_actions.h"

namespace kestrum {
namespace {

using nlohmann::json;
using std::chrono::seconds;
using testing::LabServer;
using testing::SimActions;
using testing::Station;
using testing::TempRoot;
using testing::WaitUntil;

// One password is given to the lab server, to the station settings and to the station process, so
// all three agree.
constexpr const char* kPassword = "lab secret";

// Pins protocol version 2.5, which the test's check that client_time comes first relies on; only
// the websocket run adds the websocket settings, and SetUp waits for its upgrade instead of for a
// user report.
json Scenario(bool AWebsocket) {
  json scenario = testing::LockScenario("unlocked");
  scenario["version"] = "2.5";
  if (AWebsocket) {
    scenario["settings"]["adv_use_ws"] = true;
    scenario["settings"]["ws_timeout"] = 5000;
    scenario["settings"]["i_am_alive_period"] = 1000;
  }
  return scenario;
}

// A small picture of the simulated screen (binary PPM): 64 x 48, a gradient.
std::string ScreenPicture() {
  // Binary PPM header: magic P6, 64 by 48 pixels, channel maximum 255; then 64 * 48 * 3 = 9216
  // pixel bytes follow.
  std::string picture = "P6\n64 48\n255\n";
  for (int y = 0; y < 48; ++y) {
    // Three bytes per pixel: red x * 4 (0 to 252), green y * 5 (0 to 235), a constant blue; each
    // value fits in one byte.
    for (int x = 0; x < 64; ++x) picture += {static_cast<char>(x * 4), static_cast<char>(y * 5), '\x40'};
  }
  return picture;
}

// One catalogue entry, sent to the station named LAB-07; Check may be null when the answer's
// result text is all that is tested.
struct Row {
  // Handed to SCOPED_TRACE so that a failure names its row.
  const char* Title;
  std::string Command;
  // The answer's "result" text; empty: the answer has none.
  std::string Result;
  // Further checks of the answer document and of the station.
  std::function<void(const pugi::xml_node& AAnswer, const TempRoot& ARoot)> Check;
};

// Decodes the base64 text of the named child, for the binary payloads whose byte prefixes and
// sizes the checks compare.
std::string Base64Text(const pugi::xml_node& AAnswer, const char* AName) {
  const TBytes bytes = TBase64::DecodeBase64(AAnswer.child(AName).text().get());
  return std::string(bytes.begin(), bytes.end());
}

// Re-reads the simulated station's actions for up to 10 s, because the effect may be recorded
// after the answer arrives; false when nothing of that kind matches in time.
bool Recorded(const TempRoot& ARoot, const std::string& AKind, const std::function<bool(const json&)>& AMatch) {
  return WaitUntil(
      [&] {
        for (const auto& action : SimActions(ARoot, AKind)) {
          if (AMatch(action)) return true;
        }
        return false;
      },
      seconds(10));
}

std::vector<Row> Catalogue() {
  // For rows where a recorded action of the right kind is the whole effect.
  const auto any = [](const json&) { return true; };
  return {
      {"restart", "<command id='11'><name>restart_station</name></command>", "success",
       [any](const pugi::xml_node&, const TempRoot& r) { EXPECT_TRUE(Recorded(r, "restart", any)); }},
      {"shut down", "<command id='12'><name>shutdown_station</name></command>", "success",
       [any](const pugi::xml_node&, const TempRoot& r) { EXPECT_TRUE(Recorded(r, "shutdown", any)); }},
      {"process list", "<command id='13'><name>get_all_active_processes</name></command>", "success",
       [](const pugi::xml_node& a, const TempRoot&) {
         // Pid 4242 is the process SetUp wrote to sim/processes.json; its path and description
         // must come back as path and product_name.
         bool found = false;
         for (const auto& p : a.child("process_list").children("process")) {
           if (std::string(p.child("process_id").text().get()) == "4242") {
             found = true;
             EXPECT_STREQ(p.child("path").text().get(), "/usr/games/nethack");
             EXPECT_STREQ(p.child("product_name").text().get(), "NetHack");
           }
         }
         EXPECT_TRUE(found);
       }},
      {"plain message", "<command id='14'><name>show_message</name><message>Hello room</message></command>",
       "success",
       [](const pugi::xml_node&, const TempRoot& r) {
         // Session 2 is alice's, from sim/sessions.json, so the notice program is expected to be
         // launched in her session.
         EXPECT_TRUE(Recorded(r, "launch", [](const json& l) {
           return l.value("program", "").ends_with("/stationnotice") && l.value("session", 0) == 2;
         }));
       }},
      {"one MAC", "<command id='15'><name>get_mac</name></command>", "success",
       [](const pugi::xml_node& a, const TempRoot&) { EXPECT_STREQ(a.child("raw_data").text().get(), "00:1A:2B:3C:4D:5E"); }},
      {"all MACs", "<command id='16'><name>get_mac</name><cm>2</cm></command>", "success",
       [](const pugi::xml_node& a, const TempRoot&) {
         // Sent as CR LF lines; an XML reader hands line ends on as LF.
         EXPECT_STREQ(a.child("raw_data").text().get(), "00:1A:2B:3C:4D:5E\n00:1A:2B:3C:4D:60\n");
       }},
      {"computer info", "<command id='17'><name>get_computer_info</name></command>", "success",
       [](const pugi::xml_node& a, const TempRoot&) { EXPECT_FALSE(Base64Text(a, "raw_data").empty()); }},
      {"client log", "<command id='18'><name>get_client_log</name></command>", "success",
       [](const pugi::xml_node& a, const TempRoot&) {
         // A zip archive starts with the local file header signature PK 03 04; the decoded size is
         // printed on failure.
         const std::string zip = Base64Text(a, "raw_data");
         EXPECT_TRUE(zip.starts_with("PK\x03\x04")) << zip.size();
         // The service's own log is in it under its bare name.
         EXPECT_NE(zip.find("ks.log"), std::string::npos);
         // No entry path with a Logs/ folder: the log is stored without its directory.
         EXPECT_EQ(zip.find("Logs/"), std::string::npos);
       }},
      {"log level", "<command id='19'><name>set_logging_level</name><logging_level>6</logging_level></command>",
       "success", nullptr},
      {"screenshot", "<command id='20'><name>get_screen_shot</name><width>32</width><height>24</height></command>",
       "success",
       [](const pugi::xml_node& a, const TempRoot&) {
         // A PNG starts with an 8-byte signature and then the IHDR length and type, so width sits
         // at offset 16 and height at 20; the size check keeps those reads in range.
         const std::string png = Base64Text(a, "screen_shot");
         ASSERT_GT(png.size(), 24u);
         EXPECT_TRUE(png.starts_with("\x89PNG\r\n\x1a\n"));
         // The header's width and height, big-endian.
         const auto word = [&](std::size_t at) {
           // Bytes 00 00 00 20 give 32.
           return (static_cast<unsigned char>(png[at]) << 24) | (static_cast<unsigned char>(png[at + 1]) << 16) |
                  (static_cast<unsigned char>(png[at + 2]) << 8) | static_cast<unsigned char>(png[at + 3]);
         };
         // The requested 32 by 24, half of the simulated 64 by 48 screen.
         EXPECT_EQ(word(16), 32);
         EXPECT_EQ(word(20), 24);
       }},
      {"control state", "<command id='21'><name>set_state</name><control_state><lock_status>halflocked"
       "</lock_status></control_state></command>",
       "",
       [](const pugi::xml_node& a, const TempRoot&) { EXPECT_TRUE(a.child("active_state")) << "an active state"; }},
      {"multi-session lock on a single-session station",
       "<command id='22'><name>set_state_ts</name><lock_status>locked</lock_status></command>", "failure",
       [](const pugi::xml_node& a, const TempRoot&) { EXPECT_TRUE(a.child("result").child("active_state")); }},
      {"remote login without custom logon", "<command id='23'><name>remote_login</name><login>bob</login></command>",
       "fail", nullptr},
      {"cancel message", "<command id='24'><name>cancel_message</name><id>7</id></command>", "", nullptr},
      {"stop a process", "<command id='25'><name>shutdown_process</name><process><process_id>4242</process_id>"
       "</process></command>",
       "success",
       [](const pugi::xml_node&, const TempRoot& r) {
         // The kill must name pid 4242, the process from sim/processes.json.
         EXPECT_TRUE(Recorded(r, "kill", [](const json& k) { return k.value("pid", 0) == 4242; }));
       }},
      {"an unknown command", "<command id='26'><name>make_coffee</name></command>", "", nullptr},
      {"logout", "<command id='27'><name>logout_station</name></command>", "success",
       [](const pugi::xml_node&, const TempRoot& r) {
         // Session 2 is the one SetUp waits for the station to report as alice's.
         EXPECT_TRUE(Recorded(r, "logoff", [](const json& l) { return l.value("session", 0) == 2; }));
       }},
  };
}

// The parameter is the transport name, "http" or "websocket", used both for the scenario and by
// SendCommand.
class CommandCatalogue : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    const bool websocket = std::string(GetParam()) == "websocket";
    // The lab server comes first: its GuardContextUrl goes into the station settings and the
    // Station.
    FLab = std::make_unique<LabServer>(FRoot, kPassword, Scenario(websocket));
    // The simulated screen, process list and sessions are written before the station process is
    // created.
    FRoot.WriteFile("sim/screen.ppm", ScreenPicture());
    FRoot.WriteFile("sim/processes.json", json::array({json{{"pid", 4242},
                                                            {"session", 2},
                                                            {"user", "alice"},
                                                            {"path", "/usr/games/nethack"},
                                                            {"description", "NetHack"},
                                                            {"version", "3.6.6"}}})
                                              .dump());
    FRoot.WriteFile("sim/sessions.json",
                    R"([{"id": 2, "domain": "LAB", "user": "alice", "state": "active"}])");
    // LAB-07 is the name SendCommand addresses; the two adapter MACs are what get_mac returns, the
    // first alone by default and both with cm 2.
    const json station = {
        {"computer_name", "LAB-07"},
        {"adapters", json::array({json{{"name", "eth0"}, {"mac", "00:1A:2B:3C:4D:5E"}, {"pci", true}, {"up", true}},
                                  json{{"name", "eth1"}, {"mac", "00:1A:2B:3C:4D:60"}, {"pci", true}, {"up", true}}})}};
    // The command port is a free local port.
    testing::WriteStationSettings(FRoot, FLab->GuardContextUrl(), kPassword, testing::FreeLocalPort());
    FStation = std::make_unique<Station>(FRoot, FLab->GuardContextUrl(), kPassword, station.dump(),
                                         std::map<std::string, std::string>{{"QT_QPA_PLATFORM", "offscreen"}});
    // Over the websocket, the station is ready once an upgrade is answered 101; over HTTP, once a
    // request carries alice's user name. The station log is printed on a timeout.
    ASSERT_TRUE(FLab->WaitFor(
        [&](const json& l) {
          if (websocket) return l.value("kind", "") == "ws_upgrade" && l.value("answer_code", 0) == 101;
          return l.value("request", "").find("<user_name>alice</user_name>") != std::string::npos;
        },
        seconds(30)))
        << FStation->Log();
    // The user is the station's before any command: the logoff has someone to log off.
    ASSERT_TRUE(FLab->WaitFor(
        [](const json& l) { return l.value("request", "").find("<user_name>alice</user_name>") != std::string::npos; },
        seconds(30)))
        << FStation->Log();
  }

  // Declared before FLab and FStation, so the root is built before them and destroyed after them.
  TempRoot FRoot;
  std::unique_ptr<LabServer> FLab;
  std::unique_ptr<Station> FStation;
};

// All rows run in one test against one station; a failed ASSERT stops the loop, and later rows are
// not sent.
TEST_P(CommandCatalogue, EveryCommandOfTheCatalogueHasItsAnswerAndItsEffect) {
  for (const Row& row : Catalogue()) {
    SCOPED_TRACE(row.Title);
    std::string answer;
    // Each command has 20 s over the transport under test.
    ASSERT_NO_THROW(answer = FLab->SendCommand("LAB-07", row.Command, GetParam(), seconds(20)));
    pugi::xml_document document;
    ASSERT_TRUE(document.load_string(answer.c_str())) << "answer: " << answer << FStation->Log();
    const pugi::xml_node response = document.child("response");
    ASSERT_TRUE(response) << answer;
    pugi::xml_document request;
    // Parsed only for its id attribute, which the response must echo.
    request.load_string(row.Command.c_str());
    EXPECT_STREQ(response.attribute("id").value(), request.document_element().attribute("id").value());
    // Version 2.5 agreed: the station's time comes first.
    EXPECT_STREQ(response.first_child().name(), "client_time") << answer;
    // An empty Result requires no result element at all, as for set_state, cancel_message and the
    // unknown command.
    if (row.Result.empty()) {
      EXPECT_FALSE(response.child("result")) << answer;
    } else {
      // Compares the first child of result, its leading text; for set_state_ts that text is
      // "failure" while active_state also sits inside result.
      EXPECT_EQ(std::string(response.child("result").first_child().value()), row.Result) << answer;
    }
    // Rows without a Check end here.
    if (row.Check) row.Check(response, FRoot);
  }
}

// The suite runs once per transport, each run with its own lab server and station built in SetUp.
INSTANTIATE_TEST_SUITE_P(Transports, CommandCatalogue, ::testing::Values("http", "websocket"));

}  // namespace
}  // namespace kestrum
