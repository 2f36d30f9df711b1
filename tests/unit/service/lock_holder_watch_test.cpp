#include "service/localserver/lock_holder_watch.h"

#include <gtest/gtest.h>

namespace kestrum {
namespace {

using namespace std::chrono_literals;

// Looks at session 7 every second; the bound is 10 s.
TEST(LockHolderWatch, TenSecondsWithoutAHolderActOncePerStretch) {
  struct Step {
    int At;  // seconds
    bool Needs;
    bool Held;
    bool Acts;
  };
  const Step steps[] = {
      {0, true, false, false},   // the stretch starts
      {9, true, false, false},   // not yet
      {10, true, false, true},   // 10 s: the action, once
      {11, true, false, false},  {30, true, false, false},
      {31, true, true, false},   // held: the stretch is over
      {32, true, false, false},  // a new one starts
      {41, true, false, false},  {42, true, false, true},
      {43, false, false, false},  // waiting for its display (or unlocked): none needed
      {44, true, false, false},   {53, true, false, false},
      {54, true, false, true},
  };
  TLockHolderWatch watch(10s);
  const TLockHolderWatch::TTime start{};
  for (const Step& step : steps) {
    EXPECT_EQ(watch.Look(7, step.Needs, step.Held, start + std::chrono::seconds(step.At)), step.Acts)
        << "at " << step.At << " s";
  }
}

TEST(LockHolderWatch, SessionsAreWatchedApartAndForgotten) {
  TLockHolderWatch watch(10s);
  const TLockHolderWatch::TTime start{};
  EXPECT_FALSE(watch.Look(1, true, false, start));
  EXPECT_FALSE(watch.Look(2, true, false, start + 5s));
  EXPECT_TRUE(watch.Look(1, true, false, start + 10s));
  EXPECT_FALSE(watch.Look(2, true, false, start + 10s));
  EXPECT_EQ(watch.Unheld(2, start + 10s), 5s);
  // Session 2 went away and came back: a stretch of its own from then on.
  watch.KeepOnly({1});
  EXPECT_EQ(watch.Unheld(2, start + 15s), 0s);
  EXPECT_FALSE(watch.Look(2, true, false, start + 15s));
  EXPECT_FALSE(watch.Look(2, true, false, start + 24s));
  EXPECT_TRUE(watch.Look(2, true, false, start + 25s));
}

}  // namespace
}  // namespace kestrum
