// The station actions' names, the idle action and the logoff button's action.
#include "common/station_action.h"

#include <gtest/gtest.h>

#include "common/chtl_button_settings.h"

namespace kestrum {
namespace {

// The cases show IdleAction mapping the setting 1501, 1502 and 1503 to logoff, restart and
// shutdown. Any other value, such as 0 or 42, gives logoff. On a multi-session station the result
// is logoff even for 1502 and 1503.
TEST(StationActionTest, IdleActionFollowsTheSettingButLogsOffOnAMultiSessionStation) {
  struct TCase {
    int Setting;
    bool Multi;
    TStationAction Action;
  } cases[] = {
      {1501, false, TStationAction::Logoff},  {1502, false, TStationAction::Restart},
      {1503, false, TStationAction::Shutdown}, {0, false, TStationAction::Logoff},
      {42, false, TStationAction::Logoff},    {1502, true, TStationAction::Logoff},
      {1503, true, TStationAction::Logoff},
  };
  // Streaming the setting and the flag names the failing case, since every pass of this loop fails
  // with the same expectation text.
  for (const auto& c : cases) EXPECT_EQ(IdleAction(c.Setting, c.Multi), c.Action) << c.Setting << " " << c.Multi;
}

TEST(StationActionTest, LogoffButtonActionFromTheSettingsElseThePlugin) {
  // Builds button settings whose only changed field is the click action text, so each case below
  // differs in that text alone.
  const auto with = [](const char* AAction) {
    TChtlButtonSettings settings;
    settings.SetButtonClickAction(AAction);
    return settings;
  };
  // Settings, when given, win over the plugin value. " Re start " reads as restart, so blanks and
  // case are ignored. "logout" and "reboot" give logoff even where the plugin value alone would
  // give restart or shutdown. Without settings, plugin 1 gives restart, 2 gives shutdown, and 0, 7
  // or no value give logoff.
  struct TCase {
    std::optional<TChtlButtonSettings> Settings;
    std::optional<int> Plugin;
    TStationAction Action;
  } cases[] = {
      {with(" Re start "), 2, TStationAction::Restart},
      {with("SHUTDOWN"), {}, TStationAction::Shutdown},
      {with("logout"), 2, TStationAction::Logoff},
      {with("reboot"), 1, TStationAction::Logoff},
      {{}, 1, TStationAction::Restart},
      {{}, 2, TStationAction::Shutdown},
      {{}, 0, TStationAction::Logoff},
      {{}, 7, TStationAction::Logoff},
      {{}, {}, TStationAction::Logoff},
  };
  for (const auto& c : cases) {
    // LogoffButtonAction takes the settings as a nullable pointer, so an empty optional is passed
    // as nullptr and a filled one as the address of its value.
    EXPECT_EQ(LogoffButtonAction(c.Settings ? &*c.Settings : nullptr, c.Plugin), c.Action);
  }
}

// Each listed action and reason is written as a name and parsed back, so name and parser must stay
// in step whenever one of them changes.
TEST(StationActionTest, NamesReadBack) {
  for (const auto action : {TStationAction::Logoff, TStationAction::Shutdown, TStationAction::Restart}) {
    EXPECT_EQ(ParseStationAction(StationActionName(action)), action);
  }
  for (const auto reason :
       {TActionReason::LoginForm, TActionReason::LockForm, TActionReason::LogoffButton, TActionReason::Idle}) {
    EXPECT_EQ(ParseActionReason(ActionReasonName(reason)), reason);
  }
  // Unknown or empty names give nullopt rather than a default value, unlike LogoffButtonAction,
  // which turns an unknown "reboot" into logoff.
  EXPECT_EQ(ParseStationAction("reboot"), std::nullopt);
  EXPECT_EQ(ParseActionReason(""), std::nullopt);
}

}  // namespace
}  // namespace kestrum
