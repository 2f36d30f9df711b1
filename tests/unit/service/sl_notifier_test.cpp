// The countdown notifier from the service's side on the simulated station: what
// is started in which session with which seconds, when the key store leaves it
// out, and that one released during its delay starts nothing.
#include "service/localserver/application_utils.h"

#include <gtest/gtest.h>


#include "common/utils.h"
#include "tests/support/sim_actions.h"
#include "tests/support/temp_root.h"

namespace kestrum {
namespace {

using namespace std::chrono_literals;
using testing::ScopedPlatform;
using testing::TempRoot;

TEST(SLNotifier, TheKeyStoreSwitchLeavesItOutOnlyWhenItIsOne) {
  struct Case {
    const char* value;  // nullptr: no value
    bool started;
  };
  for (const Case& c : {Case{nullptr, true}, Case{"0", true}, Case{"yes", true}, Case{"1", false}}) {
    SCOPED_TRACE(c.value ? c.value : "none");
    TempRoot root;
    ScopedPlatform platform{root};
    if (c.value) TUtils::WriteRegistryKey("DisableSLNotifier", c.value);
    auto notifier = TApplicationUtils::StartSLNotifier(120, 0, 5, "/opt/kestrum/slnotifier");
    ASSERT_EQ(notifier != nullptr, c.started);
    if (!notifier) continue;
    ASSERT_TRUE(notifier->WaitStarted(10s));
    const auto launches = testing::SimActions(root, "launch");
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0]["program"], "/opt/kestrum/slnotifier");
    EXPECT_EQ(launches[0]["session"], 5);
    EXPECT_EQ(launches[0]["args"], nlohmann::json::array({"120"}));
  }
}

TEST(SLNotifier, AfterItsDelayItShowsTheSecondsLeftThen) {
  TempRoot root;
  ScopedPlatform platform{root};
  auto notifier = TApplicationUtils::StartSLNotifier(120, 1, 5, "/opt/kestrum/slnotifier");
  ASSERT_NE(notifier, nullptr);
  ASSERT_TRUE(notifier->WaitStarted(10s));
  EXPECT_GT(notifier->Pid(), 0);
  const auto launches = testing::SimActions(root, "launch");
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0]["args"], nlohmann::json::array({"119"}));
}

TEST(SLNotifier, OneReleasedDuringItsDelayStartsNothing) {
  TempRoot root;
  ScopedPlatform platform{root};
  const auto released = std::chrono::steady_clock::now();
  TApplicationUtils::StartSLNotifier(3600, 60, 5, "/opt/kestrum/slnotifier").reset();
  // The release wakes the delay: it does not wait a minute.
  EXPECT_LT(std::chrono::steady_clock::now() - released, 30s);
  EXPECT_TRUE(testing::SimActions(root, "launch").empty());
}

}  // namespace
}  // namespace kestrum
