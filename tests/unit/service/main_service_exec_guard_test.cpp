// The main service's exec guard on the simulated station: on from the service's
// start to its stop unless the key store turns it off.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/utils.h"
#include "service/host/main_service.h"
#include "tests/support/sim_actions.h"
#include "tests/support/temp_root.h"

namespace kestrum {
namespace {

using testing::ScopedPlatform;
using testing::TempRoot;

// Each parameter is the ExecGuard value written to the key store before the service starts. An
// empty one writes nothing, and only "0" expects the guard off, so both "" and "1" expect it on.
class MainServiceExecGuardTest : public ::testing::TestWithParam<const char*> {
 protected:
  void TearDown() override { TMainService::ReleaseInstance(); }

  // Reads every exec_guard action the simulated station has recorded so far, in order, and reads a
  // missing "on" flag as false. {true, false} means one switch on followed by one switch off.
  std::vector<bool> Switches() const {
    std::vector<bool> on;
    for (const auto& action : testing::SimActions(root, "exec_guard")) on.push_back(action.value("on", false));
    return on;
  }

  TempRoot root;
  ScopedPlatform platform{root};
};

TEST_P(MainServiceExecGuardTest, OnFromStartToStopUnlessTurnedOff) {
  root.WriteFile("sim/station.json", R"({"computer_name": "LAB-07", "station_type": "regular"})");
  root.WriteFile("sim/sessions.json", "[]");
  const std::string value = GetParam();
  if (!value.empty()) TUtils::WriteRegistryKey("ExecGuard", value);
  const bool expected = value != "0";

  auto& service = TMainService::Instance();
  // These seams are replaced so that Start and Stop run without the command server, the local link
  // or a real server answer.
  service.Seams().StartCommandServer = [] {};
  service.Seams().LocalLinkListens = [] { return false; };
  service.Seams().SendToServer = [](const std::string&) { return std::pair<std::string, std::string>{"rrOk", ""}; };
  EXPECT_TRUE(Switches().empty());
  service.Start();
  EXPECT_EQ(Switches(), expected ? std::vector<bool>{true} : std::vector<bool>{});
  service.Stop();
  EXPECT_EQ(Switches(), expected ? (std::vector<bool>{true, false}) : std::vector<bool>{});
}

INSTANTIATE_TEST_SUITE_P(KeyStore, MainServiceExecGuardTest, ::testing::Values("", "1", "0"));

}  // namespace
}  // namespace kestrum
