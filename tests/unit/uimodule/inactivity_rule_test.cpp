// One pass of the inactivity watch: when the countdown shows, what it shows,
// and when the idle action is due.
#include "uimodule/inactivity_rule.h"

#include <gtest/gtest.h>

namespace kestrum {
namespace {

using TCountdown = TInactivityPass::TCountdown;
constexpr std::uint64_t kMinute = 60000;

struct TCase {
  const char* Name;
  TInactivityInputs Inputs;
  TCountdown Countdown;
  long long Remaining;
  bool Act;
};

TEST(InactivityRuleTest, PassesAsTheSettingsSay) {
  const TCase cases[] = {
      // Ten minutes, warned after one: the countdown starts at 9:00 and the tenth minute acts.
      {"idle below the warning", {"10", "1", 59000, {}, true}, TCountdown::Close, 0, false},
      {"warning reached", {"10", "1", kMinute, {}, true}, TCountdown::Show, 540, false},
      {"counting down", {"10", "1", 9 * kMinute + 30000, {}, true}, TCountdown::Show, 30, false},
      {"inactivity reached", {"10", "1", 10 * kMinute, {}, true}, TCountdown::Close, 0, true},
      // A warning time past the inactivity time: never a countdown, the action at five minutes.
      {"warning after the end, before", {"5", "10", 4 * kMinute, {}, true}, TCountdown::Close, 0, false},
      {"warning after the end, at the end", {"5", "10", 5 * kMinute, {}, true}, TCountdown::Close, 0, true},
      // Logged on 30 s ago, the display idle for 20 minutes: 30 s of idleness.
      {"fresh logon caps the idle time", {"10", "1", 20 * kMinute, 30000, true}, TCountdown::Close, 0, false},
      {"old logon does not", {"10", "1", 20 * kMinute, 60 * kMinute, true}, TCountdown::Close, 0, true},
      // Custom logon and nobody logged in through the form: neither shown nor acted on.
      {"nobody may be acted on", {"10", "1", 20 * kMinute, {}, false}, TCountdown::Keep, 0, false},
      {"no warning time", {"10", "", 9 * kMinute, {}, true}, TCountdown::Keep, 0, false},
      {"off", {"", "1", 20 * kMinute, {}, true}, TCountdown::Close, 0, false},
      {"zero is off", {"0", "1", 20 * kMinute, {}, true}, TCountdown::Close, 0, false},
      {"unreadable is off", {"ten", "1", 20 * kMinute, {}, true}, TCountdown::Close, 0, false},
      {"no idle source", {"10", "1", {}, {}, true}, TCountdown::Keep, 0, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const TInactivityPass pass = InactivityPass(c.Inputs);
    EXPECT_EQ(pass.Countdown, c.Countdown);
    if (c.Countdown == TCountdown::Show) {
      EXPECT_EQ(pass.RemainingSeconds, c.Remaining);
    }
    EXPECT_EQ(pass.Act, c.Act);
  }
}

TEST(InactivityRuleTest, ReadsWholeMinutesOnly) {
  EXPECT_EQ(ReadMinutes(" 15 "), 15);
  for (const char* text : {"", " ", "-5", "0", "1.5", "5m", "99999999999999999999"}) {
    EXPECT_EQ(ReadMinutes(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace kestrum
