// The pauses between a session's password attempts, on a clock the test moves.
#include "service/localserver/password_attempts.h"

#include <gtest/gtest.h>

#include <climits>

namespace kestrum {
namespace {

using namespace std::chrono_literals;
using TClock = TPasswordAttempts::TClock;

class PasswordAttemptsTest : public ::testing::Test {
 protected:
  TClock::time_point now{};
  TPasswordAttempts attempts{[this] { return now; }};
};

TEST_F(PasswordAttemptsTest, PausesAfterThreeFailuresDoubleUpToAMinute) {
  struct Case {
    int failures;
    TClock::duration pause;
  };
  const Case cases[] = {{0, 0s},  {1, 0s},   {2, 0s},   {3, 1s},    {4, 2s},        {5, 4s},      {6, 8s},
                        {7, 16s}, {8, 32s},  {9, 60s},  {10, 60s},  {1000, 60s},    {INT_MAX, 60s}};
  for (const Case& c : cases) EXPECT_EQ(TPasswordAttempts::PauseAfter(c.failures), c.pause) << c.failures;
}

// Failures one after another, each as early as the session may try: just before
// the pause has passed an attempt is refused (and says how long is left), at
// its end it is allowed; refused attempts do not move the pause.
TEST_F(PasswordAttemptsTest, TheScheduleHoldsAttemptByAttempt) {
  const TClock::duration schedule[] = {0s, 0s, 0s, 1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s};
  for (std::size_t failures = 0; failures < std::size(schedule); ++failures) {
    SCOPED_TRACE(failures);
    const TClock::duration pause = schedule[failures];
    if (pause > 0s) {
      now += pause - 1ms;
      for (int i = 0; i < 3; ++i) {
        const auto refused = attempts.Begin(7);
        EXPECT_FALSE(refused.Allowed);
        EXPECT_EQ(refused.Wait, 1ms);
      }
      now += 1ms;
    }
    EXPECT_TRUE(attempts.Begin(7).Allowed);
  }
}

TEST_F(PasswordAttemptsTest, ASuccessEndsTheSeries) {
  for (int i = 0; i < 6; ++i) {
    now += 1min;
    ASSERT_TRUE(attempts.Begin(7).Allowed);
  }
  now += 1min;
  ASSERT_TRUE(attempts.Begin(7).Allowed);
  attempts.Succeeded(7);
  for (int i = 0; i < TPasswordAttempts::kFreeFailures; ++i) EXPECT_TRUE(attempts.Begin(7).Allowed) << i;
  const auto refused = attempts.Begin(7);
  EXPECT_FALSE(refused.Allowed);
  EXPECT_EQ(refused.Wait, 1s);
}

TEST_F(PasswordAttemptsTest, SessionsAreIndependent) {
  for (int i = 0; i < 5; ++i) attempts.Begin(7);
  EXPECT_FALSE(attempts.Begin(7).Allowed);
  for (int i = 0; i < TPasswordAttempts::kFreeFailures; ++i) EXPECT_TRUE(attempts.Begin(8).Allowed) << i;
  EXPECT_FALSE(attempts.Begin(8).Allowed);
  // A success of one session leaves the other's pause as it is.
  attempts.Succeeded(8);
  EXPECT_TRUE(attempts.Begin(8).Allowed);
  EXPECT_FALSE(attempts.Begin(7).Allowed);
}

}  // namespace
}  // namespace kestrum
