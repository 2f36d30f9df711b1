// Controlled applications through the real executables: the lab server's
// templates reach the station, an observed application started in a session is
// reported as started and as stopped, and a forbidden one is stopped with a
// message to its user.
#include <gtest/gtest.h>

#include <httplib.h>

#include "tests/support/lab_fixture.h"
#include "tests/support/sim_actions.h"

namespace kestrum {
namespace {

using nlohmann::json;
using testing::LabServer;
using testing::Station;
using testing::TempRoot;
using testing::WaitUntil;
using std::chrono::seconds;

constexpr const char* kPassword = "lab secret";

json Scenario() {
  return json{{"version", "2.5"},
              {"lock_status", "unlocked"},
              {"settings", {{"i_am_alive_period", 300}, {"room_name", "Room 2"}}},
              {"apps",
               {{"app_cache",
                 {{"modifytime", "2026-12-01T10:00:00"},
                  {"applications",
                   json::array({json{{"id", 7}, {"path", "*/gimp"}},
                                json{{"id", 8}, {"app", json::array({json{{"path", "*/game"}}})}}})}}},
                {"restrict", json::array({8})}}}};
}

void WriteSim(const TempRoot& root, const std::string& name, const json& value) {
  root.WriteFile("sim/" + name + ".tmp", value.dump());
  std::rename((root / ("sim/" + name + ".tmp")).c_str(), (root / ("sim/" + name)).c_str());
}

bool StatePacketHas(const json& line, const std::string& text) {
  return (line.value("kind", "") == "state" || line.value("kind", "") == "ws_packet") &&
         line.value("request", "").find(text) != std::string::npos;
}

std::vector<json> Actions(const TempRoot& root, const std::string& action) { return testing::SimActions(root, action); }

TEST(AppControl, ObservedApplicationsAreReportedAndForbiddenOnesStoppedWithAMessage) {
  TempRoot root;
  LabServer lab(root, kPassword, Scenario());
  const int listenerPort = testing::FreeLocalPort();
  testing::WriteStationSettings(root, lab.GuardContextUrl(), kPassword, listenerPort);
  WriteSim(root, "sessions.json", json::array({json{{"id", 2}, {"domain", "LAB"}, {"user", "alice"}, {"state", "active"}}}));
  Station station(root, lab.GuardContextUrl(), kPassword);
  // The templates have arrived once the monitor counts them.
  ASSERT_TRUE(station.WaitForLog("in lists: observed 1, forbidden 1", seconds(20))) << station.Log();

  WriteSim(root, "processes.json",
           json::array({json{{"pid", 4242}, {"session", 2}, {"user", "alice"}, {"path", "/usr/bin/gimp"},
                             {"description", "GNU Image Manipulation Program"}},
                        json{{"pid", 4343}, {"session", 2}, {"user", "alice"}, {"path", "/usr/games/game"},
                             {"description", "Space Game"}}}));

  // The observed one reaches the server as started...
  EXPECT_TRUE(lab.WaitFor([](const json& l) { return StatePacketHas(l, "<app_start id=\"7\""); }, seconds(15)))
      << station.Log();
  EXPECT_TRUE(lab.WaitFor([](const json& l) { return StatePacketHas(l, "<application_state id=\"7\""); }, seconds(5)));
  // ...and the forbidden one is stopped within a round, its user told why.
  ASSERT_TRUE(WaitUntil([&] { return !Actions(root, "kill").empty(); }, seconds(10))) << station.Log();
  const auto kills = Actions(root, "kill");
  ASSERT_EQ(kills.size(), 1u);
  EXPECT_EQ(kills[0]["pid"], 4343);
  EXPECT_EQ(root.ReadFile("sim/processes.json").find("4343"), std::string::npos);
  EXPECT_TRUE(station.WaitForLog(
      "Message will be shown \"Application \"Space Game\" has been shut down by License Manager.\n\r"
      "Error: Exceeded maximum number of licenses.\n\rPlease contact System Administrator.\" with title \"Kestrum System\"",
      seconds(5)))
      << station.Log();
  json notice;
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const auto& launch : Actions(root, "launch")) {
          if (launch.value("program", "").ends_with("/stationnotice")) notice = launch;
        }
        return !notice.is_null();
      },
      seconds(5)));
  EXPECT_EQ(notice["session"], 2);
  ASSERT_EQ(notice["args"].size(), 2u);
  // The messenger calls the service on the local link, apart from the command port.
  const int localLink = station.LocalLinkPort();
  ASSERT_GT(localLink, 0);
  EXPECT_NE(localLink, listenerPort);
  EXPECT_EQ(notice["args"][0], std::to_string(localLink));

  // The message is the messenger's it was started for: a program that read the
  // id on the command line but has not the launch's secret gets an empty text.
  httplib::Client client("127.0.0.1", localLink);
  client.set_basic_auth("KestrumNotice", "any");
  const auto fetched = client.Get("/?" + notice["args"][1].get<std::string>());
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->body.size(), 16u);  // an empty text, encrypted

  // The observed application ends: reported as stopped.
  WriteSim(root, "processes.json", json::array());
  EXPECT_TRUE(lab.WaitFor([](const json& l) { return StatePacketHas(l, "<app_stop id=\"7\""); }, seconds(15)))
      << station.Log();
  for (const auto& line : lab.Log()) EXPECT_FALSE(line.contains("violations")) << line.dump();
}

}  // namespace
}  // namespace kestrum
