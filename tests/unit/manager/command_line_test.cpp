// The switches and the start-up decision of kestrum-manager.
#include "manager/command_line.h"

#include <gtest/gtest.h>

namespace kestrum {
namespace {

// Each switch is found in any position, with "-", "--" or "/" and in any case; everything not
// recognised, "-nope" and Qt's "-platform offscreen" included, is kept in Others in its original
// order.
TEST(ManagerCommandLine, SwitchesAnywhereWithAnyPrefixAndCase) {
  const auto switches =
      TManagerSwitches::Parse({"-platform", "offscreen", "/Register_User", "--REGISTER_CP", "-unregister_user", "-nope"});
  EXPECT_TRUE(switches.RegisterUser);
  EXPECT_TRUE(switches.RegisterCp);
  EXPECT_TRUE(switches.UnregisterUser);
  EXPECT_FALSE(switches.UnregisterCp);
  EXPECT_FALSE(switches.Install);
  EXPECT_FALSE(switches.AuthorizeExport);
  EXPECT_EQ(switches.Others, (std::vector<std::string>{"-platform", "offscreen", "-nope"}));
  // The value after "=" is kept exactly as written, case included.
  EXPECT_EQ(TManagerSwitches::Parse({"--authorize-export=UnRegisterUser"}).AuthorizeExport, "UnRegisterUser");
  EXPECT_TRUE(TManagerSwitches::Parse({"/?"}).Help);
}

// Each row is a switch, whether a configuration file is present, whether the service is present,
// and the action expected. The control panel switches win whatever the other two are, and a
// configuration file leads to unattended setup even without the service.
TEST(ManagerCommandLine, StartDecisionTable) {
  const struct {
    const char* switches;
    bool config;
    bool service;
    TStartAction action;
  } cases[] = {
      {"", false, true, TStartAction::MainWindow},
      {"-install", false, true, TStartAction::MainWindow},
      {"", false, false, TStartAction::ServiceMissing},
      {"", true, false, TStartAction::UnattendedSetup},
      {"-install", true, true, TStartAction::UnattendedSetup},
      {"-register_cp", true, true, TStartAction::RegisterControlPanel},
      {"-register_cp", false, false, TStartAction::RegisterControlPanel},
      {"-unregister_cp", true, true, TStartAction::UnregisterControlPanel},
      {"-register_user", false, false, TStartAction::ServiceMissing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.switches) + (c.config ? " config" : "") + (c.service ? " service" : ""));
    std::vector<std::string> arguments;
    // An empty switch string gives no argument at all, not one empty argument.
    if (*c.switches) arguments.push_back(c.switches);
    EXPECT_EQ(DecideStart(TManagerSwitches::Parse(arguments), {c.config, c.service}), c.action);
  }
}

}  // namespace
}  // namespace kestrum
