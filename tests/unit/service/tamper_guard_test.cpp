#include "service/localserver/tamper_guard.h"

#include <gtest/gtest.h>

namespace kestrum {
namespace {

using namespace std::chrono_literals;

TEST(TamperGuard, MoreLossesThanAllowedWithinTheWindowAreTampering) {
  std::chrono::steady_clock::time_point now{};
  TTamperGuard guard({.Allowed = 3, .Window = 60s}, [&] { return now; });
  // Seconds after the start of each loss of session 7 → tampering.
  struct Step {
    int At;
    bool Tampering;
  };
  const Step steps[] = {
      {0, false}, {10, false}, {20, false}, {30, true},   // the fourth within a minute
      {40, false}, {50, false}, {60, false}, {70, true},  // counted afresh after it
      {200, false}, {300, false}, {400, false}, {500, false},  // spread out: never
  };
  for (const Step& step : steps) {
    now = std::chrono::steady_clock::time_point{} + std::chrono::seconds(step.At);
    EXPECT_EQ(guard.LockLost(7), step.Tampering) << "at " << step.At << " s";
  }
}

TEST(TamperGuard, SessionsAreCountedApartAndForgotten) {
  std::chrono::steady_clock::time_point now{};
  TTamperGuard guard({.Allowed = 1, .Window = 60s}, [&] { return now; });
  EXPECT_FALSE(guard.LockLost(1));
  EXPECT_FALSE(guard.LockLost(2));
  guard.Forget(1);
  EXPECT_FALSE(guard.LockLost(1));
  EXPECT_TRUE(guard.LockLost(2));
}

}  // namespace
}  // namespace kestrum
