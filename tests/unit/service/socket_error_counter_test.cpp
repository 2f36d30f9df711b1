// The watchdog of connection resets: when it asks for a restart, what threshold
// the next start gets, and what a successful exchange clears.
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <tuple>
#include <vector>

#include "common/utils.h"
#include "service/host/socket_error_counter.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_root.h"

namespace kestrum {
namespace {

using testing::ScopedPlatform;
using testing::TempRoot;
using testing::TLogCapture;

// The exact line the counter logs when it asks for a restart; the tests count how often it appears
// in the captured log instead of watching for a restart.
constexpr const char* kRestartRequest = "Number of socket error is exceeded. It is time to restart.";

// Any exception from the read, as after the value has been deleted, becomes std::nullopt, so the
// expectations can write std::nullopt for "no value stored".
std::optional<int> Stored() {
  try {
    return TUtils::ReadIntegerRegistryKey("Socket10054");
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

class SocketErrorCounterTest : public ::testing::Test {
 protected:
  // Releasing the singleton here means the next test's Instance() builds a new counter under its
  // own temporary root.
  void TearDown() override { T10054SocketError::ReleaseInstance(); }

  // One start of the service: a fresh counter that reads the stored threshold.
  T10054SocketError& StartService() {
    // Releasing first makes each call act like a new service start: the new instance reads the
    // stored threshold in Start, so later steps see what an earlier start stored.
    T10054SocketError::ReleaseInstance();
    auto& counter = T10054SocketError::Instance();
    counter.Start();
    return counter;
  }

  TempRoot FRoot;
  // FRoot is declared before FPlatform, which is built from it, and members are destroyed in
  // reverse order, so the platform scope ends before the temporary root is removed.
  ScopedPlatform FPlatform{FRoot};
  TLogCapture FLog{logFinest};
};

TEST_F(SocketErrorCounterTest, EdgeCases) {
  struct Step {
    // Start makes a new counter, ResetError passes ECONNRESET and OtherError passes ETIMEDOUT to
    // HandleException, and Success calls Reset.
    enum { Start, ResetError, OtherError, Success } What;
    int RequestsAfter;                // restart requests logged so far
    std::optional<int> StoredAfter;   // "Socket10054" afterwards
  };
  struct Case {
    const char* Name;
    std::optional<int> Stored;  // before the first start
    std::vector<Step> Steps;
  };
  // Worked through the first row: with no stored value the counter acts as if the threshold were
  // 2, so the second reset asks and stores 4; after the restart the threshold is 4, so the fourth
  // reset asks and stores 6. In the fourth row a stored 6 with one reset and then a success stores
  // 2, so the second reset after it asks again.
  const Case cases[] = {
      {"missing: the second reset asks and stores 4; after the restart the fourth asks and stores 6",
       std::nullopt,
       {{Step::Start, 0, std::nullopt},
        {Step::ResetError, 0, std::nullopt},
        {Step::ResetError, 1, 4},
        {Step::Start, 1, 4},
        {Step::ResetError, 1, 4},
        {Step::ResetError, 1, 4},
        {Step::ResetError, 1, 4},
        {Step::ResetError, 2, 6}}},
      {"every further reset asks again; the threshold grows once per restart only",
       std::nullopt,
       {{Step::Start, 0, std::nullopt},
        {Step::ResetError, 0, std::nullopt},
        {Step::ResetError, 1, 4},
        {Step::ResetError, 2, 4},
        {Step::ResetError, 3, 4}}},
      {"at 20 the request is made without a new value",
       20,
       {{Step::Start, 0, 20}, {Step::ResetError, 0, 20}, {Step::ResetError, 0, 20}}},
      {"a success after one reset clears the counter and stores 2",
       6,
       {{Step::Start, 0, 6},
        {Step::ResetError, 0, 6},
        {Step::Success, 0, 2},
        {Step::ResetError, 0, 2},
        {Step::ResetError, 1, 4}}},
      {"errors other than a reset are not counted",
       std::nullopt,
       {{Step::Start, 0, std::nullopt},
        {Step::OtherError, 0, std::nullopt},
        {Step::OtherError, 0, std::nullopt},
        {Step::ResetError, 0, std::nullopt},
        {Step::ResetError, 1, 4}}},
      {"a threshold below 1 counts as missing",
       0,
       {{Step::Start, 0, 0}, {Step::ResetError, 0, 0}, {Step::ResetError, 1, 4}}},
  };
  // The fixture is shared by every case, so the previous case's counter lives on until this case's
  // first Start releases it; each table therefore begins with a Start step.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    if (c.Stored) {
      TUtils::WriteIntegerRegistryKey("Socket10054", *c.Stored);
    } else {
      // Deleting an absent value may throw; that is ignored because the only goal is that no value
      // is stored.
      try {
        TUtils::DeleteRegistryValue("Socket10054");
      } catch (const std::exception&) {
      }
    }
    // Clearing the log makes RequestsAfter count from the start of this case only.
    FLog.Clear();
    // The pointer stays null until the first Start step, and no table puts any other step before
    // that one.
    T10054SocketError* counter = nullptr;
    for (std::size_t i = 0; i < c.Steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& step = c.Steps[i];
      switch (step.What) {
        case Step::Start: counter = &StartService(); break;
        case Step::ResetError: counter->HandleException(ECONNRESET); break;
        case Step::OtherError: counter->HandleException(ETIMEDOUT); break;
        case Step::Success: counter->Reset(); break;
      }
      // Both expectations are cumulative and are checked after every step, not just at the end.
      EXPECT_EQ(FLog.Count(kRestartRequest), step.RequestsAfter);
      EXPECT_EQ(Stored(), step.StoredAfter);
    }
  }
}

TEST_F(SocketErrorCounterTest, TheGrowthStopsAtTwentyOrTwentyOne) {
  // Each tuple is the stored threshold, the number of resets that triggers the request, and the
  // value stored afterwards. A stored 19 still grows by 2, to 21; 18 grows to 20; and 20 is left
  // unchanged.
  for (const auto& [stored, reached, after] : {std::tuple{20, 20, 20}, std::tuple{19, 19, 21}, std::tuple{18, 18, 20}}) {
    SCOPED_TRACE(stored);
    TUtils::WriteIntegerRegistryKey("Socket10054", stored);
    FLog.Clear();
    auto& counter = StartService();
    EXPECT_TRUE(FLog.Has("Socket error handler has been created. Maximum of errors is: " + std::to_string(stored)));
    // The first reached - 1 resets stay below the threshold and log nothing; the next one, the
    // reached-th, asks for the restart.
    for (int i = 1; i < reached; ++i) counter.HandleException(ECONNRESET);
    EXPECT_EQ(FLog.Count(kRestartRequest), 0);
    counter.HandleException(ECONNRESET);
    EXPECT_EQ(FLog.Count(kRestartRequest), 1);
    EXPECT_EQ(Stored(), after);
  }
}

}  // namespace
}  // namespace kestrum
