// When the monitor's rounds are due: every period, and a gap after the last
// round's beginning once a program has started; no start is lost.
#include "service/appcontrol/round_schedule.h"

#include <gtest/gtest.h>

#include <chrono>

namespace kestrum {
namespace {

using namespace std::chrono_literals;
using TClock = TRoundSchedule::TClock;

TEST(RoundScheduleTest, TheFirstRoundIsDueAtOnce) {
  const TRoundSchedule schedule(3s, 50ms);
  EXPECT_LE(schedule.Due(), TClock::now());
}

TEST(RoundScheduleTest, StartsAfterARoundBeganBringTheNextToTheGapStartsBeforeAreItsOwn) {
  struct Step {
    const char* What;
    int StartsBefore;  // seen before the round began
    int StartsAfter;   // seen after it began (while it runs, or later)
    std::chrono::milliseconds Due;  // after the round's beginning
  };
  const Step steps[] = {
      {"no start: the period", 0, 0, 3000ms},
      {"a start: the gap", 0, 1, 50ms},
      {"a burst of starts: still one round, at the gap's end", 0, 500, 50ms},
      {"starts before the round began are the round's own to find", 2, 0, 3000ms},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.What);
    TRoundSchedule schedule(3s, 50ms);
    const TClock::time_point begin = TClock::now();
    for (int i = 0; i < step.StartsBefore; ++i) schedule.Started();
    schedule.Begin(begin);
    for (int i = 0; i < step.StartsAfter; ++i) schedule.Started();
    EXPECT_EQ(schedule.Due() - begin, step.Due);
  }
}

TEST(RoundScheduleTest, AStartDuringARoundIsDueAfterItAndThePeriodReturnsOnceItRan) {
  TRoundSchedule schedule(3s, 50ms);
  const TClock::time_point zero = TClock::now();
  schedule.Begin(zero);
  schedule.Started();  // while the round runs (it took its census already)
  EXPECT_EQ(schedule.Due(), zero + 50ms);
  // The round it brought forward begins late (a busy machine): due then.
  schedule.Begin(zero + 70ms);
  EXPECT_EQ(schedule.Due(), zero + 70ms + 3s);
}

}  // namespace
}  // namespace kestrum
