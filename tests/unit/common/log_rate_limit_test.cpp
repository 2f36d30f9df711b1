#include "common/log_rate_limit.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrum {
namespace {

using namespace std::chrono_literals;

TEST(LogRateLimit, OneLinePerPeerAndSecondTheNextSaysHowManyWereLeftOut) {
  struct Step {
    int AtMs;
    const char* Peer;
    bool Logged;
    std::uint64_t Suppressed;  // when logged
  };
  const Step steps[] = {
      {0, "127.0.0.1", true, 0},   {10, "127.0.0.1", false, 0}, {20, "127.0.0.1", false, 0},
      {30, "127.0.0.2", true, 0},  // another peer has its own second
      {999, "127.0.0.1", false, 0}, {1000, "127.0.0.1", true, 3},  // the three held back
      {1500, "127.0.0.1", false, 0}, {5000, "127.0.0.1", true, 1},
      {5001, "127.0.0.2", true, 0},  // nothing held back for it
  };
  std::chrono::steady_clock::time_point now{};
  TLogRateLimit limit(1s, [&] { return now; });
  for (const Step& step : steps) {
    now = std::chrono::steady_clock::time_point{} + std::chrono::milliseconds(step.AtMs);
    std::uint64_t suppressed = 99;
    EXPECT_EQ(limit.Admit(step.Peer, suppressed), step.Logged) << step.Peer << " at " << step.AtMs;
    if (step.Logged) {
      EXPECT_EQ(suppressed, step.Suppressed) << step.Peer << " at " << step.AtMs;
    }
  }
}

TEST(LogRateLimit, TheNoteNamesTheCountOnlyWhenSomethingWasLeftOut) {
  EXPECT_EQ(TLogRateLimit::SuppressedNote(0), "");
  EXPECT_EQ(TLogRateLimit::SuppressedNote(1234), " (1234 more since the last line)");
}

TEST(LogRateLimit, ManyPeersDoNotGrowItWithoutBound) {
  std::chrono::steady_clock::time_point now{};
  TLogRateLimit limit(1s, [&] { return now; });
  std::uint64_t suppressed = 0;
  for (int i = 0; i < 3 * static_cast<int>(TLogRateLimit::kMaxKeys); ++i) {
    now += 1ms;
    EXPECT_TRUE(limit.Admit("peer " + std::to_string(i), suppressed));
  }
  // A peer of the last second is still held to its line a second.
  EXPECT_FALSE(limit.Admit("peer " + std::to_string(3 * TLogRateLimit::kMaxKeys - 1), suppressed));
}

}  // namespace
}  // namespace kestrum
