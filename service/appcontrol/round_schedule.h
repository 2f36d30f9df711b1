#pragma once
// When the controlled-application monitor's next round is due: one every
// period, and one soon after a program starts, so that a forbidden program is
// stopped at once rather than up to a period later. Two rounds never begin
// closer than the gap: a build starts thousands of programs a minute. A start
// seen while a round runs, or within the gap after one began, is not lost: it
// brings the next round forward to the gap's end.
#include <chrono>

namespace kestrum {

class TRoundSchedule {
 public:
  using TClock = std::chrono::steady_clock;

  TRoundSchedule(TClock::duration APeriod, TClock::duration AGap) : FPeriod(APeriod), FGap(AGap) {}

  // A round begins: the starts seen until now are its to find.
  void Begin(TClock::time_point ANow) {
    FLastBegin = ANow;
    FStarted = false;
  }
  // A program started.
  void Started() { FStarted = true; }
  // When the next round is due (long past before the first).
  TClock::time_point Due() const { return FLastBegin + (FStarted ? FGap : FPeriod); }

 private:
  TClock::duration FPeriod;
  TClock::duration FGap;
  TClock::time_point FLastBegin = TClock::time_point::min();
  bool FStarted = false;
};

}  // namespace kestrum
