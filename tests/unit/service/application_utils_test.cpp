/*
 * Checks helper launching and stopping against a simulated platform rooted in a temporary folder.
 * A launch is read back from the platform's recorded "launch" actions. A stop is read back from
 * its "kill" actions, run over a process list the test writes to sim/processes.json.
 */
#include "service/localserver/application_utils.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/support/sim_actions.h"
#include "tests/support/temp_root.h"

namespace kestrum {
namespace {

using testing::ScopedPlatform;
using testing::TempRoot;

// Hands back the simulated platform's recorded actions of the given kind as JSON objects, so a
// test can assert on the program, session, arguments or pid of each request.
std::vector<nlohmann::json> Actions(const TempRoot& root, const std::string& action) {
  return testing::SimActions(root, action);
}

TEST(ApplicationUtils, StartsAHelperInTheSessionWithItsArguments) {
  TempRoot root;
  ScopedPlatform platform{root};
  // Session 5 and the two arguments must reach the recorded launch unchanged, with the arguments
  // kept as a JSON array in the given order.
  EXPECT_TRUE(TApplicationUtils::StartApplication(5, "/opt/kestrum/stationnotice", {"8087", "12"}));
  const auto launches = Actions(root, "launch");
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0]["program"], "/opt/kestrum/stationnotice");
  EXPECT_EQ(launches[0]["session"], 5);
  EXPECT_EQ(launches[0]["args"], (nlohmann::json{"8087", "12"}));
}

TEST(ApplicationUtils, StopEndsOnlyTheHelpersNextToTheService) {
  TempRoot root;
  ScopedPlatform platform{root};
  root.WriteFile("sim/processes.json", R"([
    {"pid": 101, "session": 2, "user": "alice", "path": "/opt/kestrum/stationnotice"},
    {"pid": 102, "session": 2, "user": "alice", "path": "/opt/kestrum/slnotifier"},
    {"pid": 103, "session": 2, "user": "alice", "path": "/home/alice/stationnotice"},
    {"pid": 104, "session": 2, "user": "alice", "path": "/opt/kestrum/stationdesk"}])");
  // Of the four alice processes, 103 has a helper's file name but lies outside the folder, and 104
  // lies inside it, yet only 101 and 102 are expected to be killed.
  TApplicationUtils::StopApplication(platform::Current().Processes().List(), "/opt/kestrum/");
  std::vector<int> killed;
  for (const auto& kill : Actions(root, "kill")) killed.push_back(kill["pid"]);
  EXPECT_EQ(killed, (std::vector<int>{101, 102}));
}

}  // namespace
}  // namespace kestrum
