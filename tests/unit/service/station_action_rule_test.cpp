// The service's judgement of a station action asked for by a session's
// StationDesk: one table over the reason, the screen, the seat, the hidden
// shutdown button and the settings.
#include "service/localserver/station_action_rule.h"

#include <gtest/gtest.h>

#include <optional>

#include "common/chtl_button_settings.h"

namespace kestrum {
namespace {

using A = TStationAction;
using R = TActionReason;
// One alias for std::nullopt, used for both the optional action columns and the optional plug-in
// column.
constexpr std::nullopt_t kNone = std::nullopt;

// One row of the table: the facts handed to DecideStationAction, then the expected action; Refusal
// is checked only in rows that expect no action.
struct TCase {
  const char* Name;
  R Reason;
  std::optional<A> Requested;
  bool LockShown;
  bool WaitsForLogin;
  bool OwnSeat;
  bool HideShutdown;
  bool InactivitySet;
  int IdleAction;
  bool MultiSession;
  const char* ButtonClick;  // nullptr: no "chtl" settings
  std::optional<int> Plugin;
  std::optional<A> Expected;
  const char* Refusal;  // part of the logged reason
};

// The columns follow TCase's order. The rows show these rules. The login form needs a waiting
// custom logon and the own seat, and it allows only shut down and restart. The lock form needs the
// lock shown and refuses every action, log off included, while the shutdown button is hidden. The
// logoff button must not name an action itself: settings text is trimmed and matched without
// regard to case, anything else logs off, and the plug-in's 2 and 1 mean shut down and restart.
// The idle watch needs an inactivity time; an unknown action 7, or shut down on a multi-session
// station, becomes log off.
const TCase kCases[] = {
    // The login form: shut down and restart while custom logon waits, at the station's own seat.
    {"login shut down", R::LoginForm, A::Shutdown, true, true, true, false, false, 0, false, nullptr, kNone, A::Shutdown, ""},
    {"login restart", R::LoginForm, A::Restart, true, true, true, false, false, 0, false, nullptr, kNone, A::Restart, ""},
    {"login, somebody signed on", R::LoginForm, A::Shutdown, true, false, true, false, false, 0, false, nullptr, kNone, kNone, "nobody is waiting"},
    {"login from a remote session", R::LoginForm, A::Restart, true, true, false, false, false, 0, false, nullptr, kNone, kNone, "own seat"},
    {"login offers no log off", R::LoginForm, A::Logoff, true, true, true, false, false, 0, false, nullptr, kNone, kNone, "no log off"},
    {"login names nothing", R::LoginForm, kNone, true, true, true, false, false, 0, false, nullptr, kNone, kNone, "names no action"},
    // The unlock forms' shutdown page: while the lock shows, unless the button is hidden.
    {"lock log off", R::LockForm, A::Logoff, true, false, true, false, false, 0, false, nullptr, kNone, A::Logoff, ""},
    {"lock shut down", R::LockForm, A::Shutdown, true, false, true, false, false, 0, false, nullptr, kNone, A::Shutdown, ""},
    {"lock restart", R::LockForm, A::Restart, true, false, true, false, false, 0, false, nullptr, kNone, A::Restart, ""},
    {"lock log off from a remote session", R::LockForm, A::Logoff, true, false, false, false, false, 0, true, nullptr, kNone, A::Logoff, ""},
    {"lock shut down from a remote session", R::LockForm, A::Shutdown, true, false, false, false, false, 0, true, nullptr, kNone, kNone, "own seat"},
    {"lock not shown", R::LockForm, A::Logoff, false, false, true, false, false, 0, false, nullptr, kNone, kNone, "does not show the lock"},
    {"lock restart, not shown", R::LockForm, A::Restart, false, false, true, false, false, 0, false, nullptr, kNone, kNone, "does not show the lock"},
    {"shutdown button hidden", R::LockForm, A::Shutdown, true, false, true, true, false, 0, false, nullptr, kNone, kNone, "hidden"},
    {"shutdown button hidden, log off", R::LockForm, A::Logoff, true, false, true, true, false, 0, false, nullptr, kNone, kNone, "hidden"},
    {"lock names nothing", R::LockForm, kNone, true, false, true, false, false, 0, false, nullptr, kNone, kNone, "names no action"},
    // The logoff button: the settings, else the plug-in, else log off.
    {"button, settings restart", R::LogoffButton, kNone, false, false, true, false, false, 0, false, " Restart ", 2, A::Restart, ""},
    {"button, settings shut down", R::LogoffButton, kNone, false, false, true, false, false, 0, false, "ShutDown", kNone, A::Shutdown, ""},
    {"button, settings anything else", R::LogoffButton, kNone, false, false, true, false, false, 0, false, "logout", 2, A::Logoff, ""},
    {"button, plug-in shut down", R::LogoffButton, kNone, false, false, true, false, false, 0, false, nullptr, 2, A::Shutdown, ""},
    {"button, plug-in restart", R::LogoffButton, kNone, false, false, true, false, false, 0, false, nullptr, 1, A::Restart, ""},
    {"button, neither", R::LogoffButton, kNone, false, false, true, false, false, 0, false, nullptr, kNone, A::Logoff, ""},
    {"button restart from a remote session", R::LogoffButton, kNone, false, false, false, false, false, 0, true, "restart", kNone, kNone, "own seat"},
    {"button log off from a remote session", R::LogoffButton, kNone, false, false, false, false, false, 0, true, nullptr, kNone, A::Logoff, ""},
    {"button may not choose", R::LogoffButton, A::Shutdown, false, false, true, false, false, 0, false, nullptr, kNone, kNone, "does not choose"},
    {"button hidden shutdown button is the forms'", R::LogoffButton, kNone, false, false, true, true, false, 0, false, "shutdown", kNone, A::Shutdown, ""},
    // The inactivity watch: the settings' action while an inactivity time is set.
    {"idle log off", R::Idle, kNone, false, false, true, false, true, kIdleActionLogoff, false, nullptr, kNone, A::Logoff, ""},
    {"idle restart", R::Idle, kNone, false, false, true, false, true, kIdleActionRestart, false, nullptr, kNone, A::Restart, ""},
    {"idle shut down", R::Idle, kNone, false, false, true, false, true, kIdleActionShutdown, false, nullptr, kNone, A::Shutdown, ""},
    {"idle unknown action", R::Idle, kNone, false, false, true, false, true, 7, false, nullptr, kNone, A::Logoff, ""},
    {"idle shut down on a multi-session station", R::Idle, kNone, false, false, true, false, true, kIdleActionShutdown, true, nullptr, kNone, A::Logoff, ""},
    {"idle without inactivity time", R::Idle, kNone, false, false, true, false, false, kIdleActionLogoff, false, nullptr, kNone, kNone, "no inactivity time"},
    {"idle may not choose", R::Idle, A::Logoff, false, false, true, false, true, kIdleActionLogoff, false, nullptr, kNone, kNone, "does not choose"},
    {"idle restart from a remote session", R::Idle, kNone, false, false, false, false, true, kIdleActionRestart, false, nullptr, kNone, kNone, "own seat"},
};

TEST(StationActionRule, DecisionTable) {
  for (const TCase& c : kCases) {
    // Each row gets new button settings, and they are passed only when ButtonClick is set, so
    // nullptr in the facts means "no chtl settings".
    TChtlButtonSettings button;
    if (c.ButtonClick) button.SetButtonClickAction(c.ButtonClick);
    int pluginAsked = 0;
    TStationActionFacts facts;
    facts.Reason = c.Reason;
    facts.Requested = c.Requested;
    facts.LockShown = c.LockShown;
    facts.WaitsForLogin = c.WaitsForLogin;
    facts.OwnSeat = c.OwnSeat;
    facts.HideShutdownButton = c.HideShutdown;
    facts.InactivityTimeSet = c.InactivitySet;
    facts.IdleTimeoutAction = c.IdleAction;
    facts.MultiSession = c.MultiSession;
    facts.ButtonSettings = c.ButtonClick ? &button : nullptr;
    // The lambda counts its calls so the test can tell whether the plug-in was consulted; both
    // captured references outlive the DecideStationAction call.
    facts.PluginLogoffButtonAction = [&] {
      ++pluginAsked;
      return c.Plugin;
    };
    const TStationActionDecision decision = DecideStationAction(facts);
    EXPECT_EQ(decision.Action, c.Expected) << c.Name;
    // A permitted action must come with an empty refusal, and a refused one must name its reason
    // in the text.
    if (c.Expected) {
      EXPECT_TRUE(decision.Refusal.empty()) << c.Name << ": " << decision.Refusal;
    } else {
      EXPECT_NE(decision.Refusal.find(c.Refusal), std::string::npos) << c.Name << ": " << decision.Refusal;
    }
    // The plug-in is asked only for a logoff button without settings.
    if (c.Reason != R::LogoffButton || c.ButtonClick || c.Requested) {
      EXPECT_EQ(pluginAsked, 0) << c.Name;
    }
  }
}

// No PluginLogoffButtonAction and no button settings are set, so the button still falls back to
// log off.
TEST(StationActionRule, WithoutAPluginTheButtonLogsOff) {
  TStationActionFacts facts;
  facts.Reason = R::LogoffButton;
  facts.OwnSeat = true;
  EXPECT_EQ(DecideStationAction(facts).Action, A::Logoff);
}

}  // namespace
}  // namespace kestrum
