// The station service when another program holds its command port at start: it
// reports that once to the event log, starts no StationDesk while it cannot
// listen, and once the port is free it listens and starts StationDesk once.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "tests/support/lab_fixture.h"
#include "tests/support/port_holder.h"
#include "tests/support/sim_actions.h"

namespace kestrum {
namespace {

using nlohmann::json;
using std::chrono::seconds;
using testing::LabServer;
using testing::PortHolder;
using testing::Station;
using testing::TempRoot;
using testing::WaitUntil;

constexpr const char* kPassword = "lab secret";
constexpr const char* kRefused = "Start UI module: not while the web-server does not listen";

std::size_t Occurrences(const std::string& AText, const std::string& APart) {
  std::size_t count = 0;
  for (auto at = AText.find(APart); at != std::string::npos; at = AText.find(APart, at + 1)) ++count;
  return count;
}

// The events of the (simulated) system event log that name the port.
std::vector<json> PortEvents(const TempRoot& ARoot, int APort) {
  std::vector<json> events;
  std::istringstream in(ARoot.ReadFile("sim/eventlog.jsonl"));
  for (std::string line; std::getline(in, line);) {
    const json event = json::parse(line, nullptr, false);
    if (event.is_object() &&
        event.value("text", "").find("cannot listen on port " + std::to_string(APort)) != std::string::npos) {
      events.push_back(event);
    }
  }
  return events;
}

TEST(CommandPort, HeldAtStartNoStationDeskUntilTheServiceListens) {
  TempRoot root;
  LabServer lab(root, kPassword, json{{"version", "2.5"}, {"lock_status", "unlocked"}});
  PortHolder holder;
  ASSERT_GT(holder.Port(), 0);
  const int port = holder.Port();
  testing::WriteStationSettings(root, lab.GuardContextUrl(), kPassword, port);
  // Somebody is logged on when the service starts.
  root.WriteFile("sim/sessions.json", R"([{"id": 2, "domain": "LAB", "user": "alice", "state": "active"}])");
  Station station(root, lab.GuardContextUrl(), kPassword);
  ASSERT_TRUE(station.WaitForLog("All launching has finished", seconds(15))) << station.Log();

  // The start at the logon and at least one round of the monitor were held back.
  ASSERT_TRUE(WaitUntil([&] { return Occurrences(station.Log(), kRefused) >= 3; }, seconds(30))) << station.Log();
  EXPECT_TRUE(testing::SimActions(root, "launch").empty());
  EXPECT_EQ(Occurrences(station.Log(), "Error launching the web-server"), 1u) << station.Log();
  const auto events = PortEvents(root, port);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0]["text"].get<std::string>().find("starts no StationDesk"), std::string::npos) << events[0];

  holder.Release();
  // The pauses double from a second: a few attempts have passed by now.
  ASSERT_TRUE(station.WaitForLog("The web-server listens on port " + std::to_string(port) + " at last", seconds(60)))
      << station.Log();
  ASSERT_TRUE(WaitUntil([&] { return !testing::SimActions(root, "launch").empty(); }, seconds(15))) << station.Log();
  ASSERT_TRUE(station.WaitForLog("Process UI Request: get status", seconds(20))) << station.Log();
  // Two more rounds of the monitor (one every 3 s) find StationDesk running.
  std::this_thread::sleep_for(seconds(7));
  const auto launches = testing::SimActions(root, "launch");
  ASSERT_EQ(launches.size(), 1u) << station.Log();
  EXPECT_EQ(launches[0]["session"], 2);
  EXPECT_EQ(launches[0]["args"], (json{std::to_string(port), "2"}));
  EXPECT_EQ(PortEvents(root, port).size(), 1u);
  EXPECT_EQ(Occurrences(station.Log(), "Error launching the web-server"), 1u);
}

}  // namespace
}  // namespace kestrum
