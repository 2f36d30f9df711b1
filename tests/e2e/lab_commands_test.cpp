// The lab-server simulator drives a real station by command: over HTTP to its
// command port and over its websocket channel, each answer written to labsim's
// log, and from the command line with "labsim send". Its console shows the
// registration and every state exchange as they happen.
#include <gtest/gtest.h>

#include <pugixml.hpp>
#include <string>

#include "tests/support/lab_fixture.h"

namespace kestrum {
namespace {

using nlohmann::json;
using std::chrono::seconds;
using testing::LabServer;
using testing::Station;
using testing::TempRoot;

constexpr const char* kPassword = "lab secret";

// The station exchanges its state over the websocket, so that the channel is open.
json WebsocketScenario() {
  return json{{"version", "2.5"},
              {"lock_status", "unlocked"},
              {"settings", {{"i_am_alive_period", 1000}, {"adv_use_ws", true}, {"ws_timeout", 5000}, {"room_name", "Room 2"}}}};
}

class LabCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    station = std::make_unique<Station>(root, lab.GuardContextUrl(), kPassword);
    ASSERT_TRUE(lab.WaitFor(
        [](const json& l) { return l.value("kind", "") == "ws_upgrade" && l.value("answer_code", 0) == 101; },
        seconds(30)))
        << station->Log();
  }

  TempRoot root;
  LabServer lab{root, kPassword, WebsocketScenario()};
  std::unique_ptr<Station> station;
};

TEST_F(LabCommands, ACommandGoesOverHttpAndOverTheWebsocketAndItsAnswerIsRecorded) {
  for (const std::string via : {"http", "websocket"}) {
    SCOPED_TRACE(via);
    const std::string id = via == "http" ? "301" : "302";
    // A command whose handling has no visible effect on the station.
    const std::string command = "<command id=\"" + id + "\"><name>cancel_message</name></command>";
    std::string answer;
    ASSERT_NO_THROW(answer = lab.SendCommand("LAB-07", command, via, seconds(5)));
    // The station opened it with the connection password labsim handed out.
    EXPECT_TRUE(station->WaitForLog("Request is: " + command, seconds(10))) << station->Log();

    const auto entries = lab.Lines("command");
    ASSERT_FALSE(entries.empty());
    const json& entry = entries.back();
    EXPECT_EQ(entry["station"], "LAB-07");
    EXPECT_EQ(entry["transport"], via == "http" ? "http" : "ws");
    EXPECT_EQ(entry["name"], "cancel_message");
    EXPECT_EQ(entry["id"], id);
    EXPECT_FALSE(entry.contains("error")) << entry;
    EXPECT_EQ(entry["answer"], answer);
    if (!answer.empty()) {
      pugi::xml_document doc;
      ASSERT_TRUE(doc.load_string(answer.c_str())) << answer;
      EXPECT_STREQ(doc.document_element().name(), "response");
      EXPECT_EQ(doc.document_element().attribute("id").value(), id);
    }
  }
  // The station's own exchanges went on meanwhile, without a departure from the wire format.
  for (const auto& line : lab.Log()) EXPECT_FALSE(line.contains("violations")) << line.dump();

  // The console tells the story of the link (the first state exchange may
  // follow the commands).
  const std::string firstState = "LAB-07 state (ws): no user, lock unlocked; first report -> full state: lock unlocked";
  testing::WaitUntil([&] { return root.ReadFile("lab/out.txt").find(firstState) != std::string::npos; }, seconds(15));
  const std::string console = root.ReadFile("lab/out.txt");
  EXPECT_NE(console.find("LAB-07 registered; command port "), std::string::npos) << console;
  EXPECT_NE(console.find("LAB-07 opened its websocket channel"), std::string::npos) << console;
  EXPECT_NE(console.find(firstState), std::string::npos) << console;
  EXPECT_NE(console.find("LAB-07 command \"cancel_message\" (http)"), std::string::npos) << console;
  EXPECT_NE(console.find("LAB-07 command \"cancel_message\" (ws)"), std::string::npos) << console;
}

TEST_F(LabCommands, LabsimSendPrintsTheAnswerOrWhyThereIsNone) {
  const std::string command = "<command id=\"303\"><name>cancel_message</name></command>";
  const auto [code, output] = testing::ChildProcess::Run(
      testing::BuiltProgram("labsim"),
      {"send", "--control", lab.ControlSocket(), "--station", "lab-07", "--via", "http", "--xml", command,
       "--save", root / "shots"},
      {}, root / "send-out.txt");
  EXPECT_EQ(code, 0) << output;
  EXPECT_NE(output.find("lab-07 answered over HTTP:\n"), std::string::npos) << output;
  EXPECT_TRUE(station->WaitForLog("Request is: " + command, seconds(10))) << station->Log();
  EXPECT_EQ(lab.Lines("command").back()["id"], "303");

  const std::vector<std::pair<std::vector<std::string>, std::string>> failures = {
      {{"--station", "LAB-99", "--xml", command}, "labsim send: unknown station: not registered\n"},
      {{"--station", "LAB-07", "--xml", "<command><name>"}, "labsim send: the command is not XML: "},
  };
  for (const auto& [args, message] : failures) {
    std::vector<std::string> all{"send", "--control", lab.ControlSocket()};
    all.insert(all.end(), args.begin(), args.end());
    const auto [failed, text] = testing::ChildProcess::Run(testing::BuiltProgram("labsim"), all, {}, root / "fail-out.txt");
    EXPECT_EQ(failed, 5) << text;
    EXPECT_NE(text.find(message), std::string::npos) << text;
  }
  const auto [usage, help] = testing::ChildProcess::Run(testing::BuiltProgram("labsim"), {"send", "--station", "LAB-07"},
                                                        {}, root / "usage-out.txt");
  EXPECT_EQ(usage, 2);
  EXPECT_NE(help.find("--control is needed"), std::string::npos) << help;
}

}  // namespace
}  // namespace kestrum
