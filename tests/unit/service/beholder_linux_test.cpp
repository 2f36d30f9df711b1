// The census over the real Linux backend, with a child of this test in it: the
// child is attributed like its parent, carries its package's version data, and
// is stopped through the platform only when it is still the process of the census.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/utils.h"
#include "platform/platform.h"
#include "service/appcontrol/beholder.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_root.h"

namespace kestrum {
namespace {

using namespace std::chrono_literals;

// Linear search of a census by pid, with the int pid cast to the census's unsigned type before
// comparing.
std::optional<TProcessInfo> Find(const std::vector<TProcessInfo>& ACensus, int APid) {
  const auto found = std::find_if(ACensus.begin(), ACensus.end(),
                                  [APid](const TProcessInfo& p) { return p.FPId == static_cast<std::uint32_t>(APid); });
  if (found == ACensus.end()) return std::nullopt;
  return *found;
}

class BeholderLinuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Uses the real Linux backend, with its folders under the temporary root, so the census reads
    // real processes.
    station = platform::CreateLinuxPlatform(platform::Folders(root.Path()));
    TBeholderContext context;
    context.Processes = &station->Processes();
    context.VersionInfo = &station->VersionInfo();
    context.TerminalServices = &station->TerminalServices();
    // Gives a stop up to 5000 ms to end the child before ProcessTerminate reports its result.
    context.KillWaitMs = 5000;
    beholder = std::make_unique<TBeholder>(std::move(context));
    // Starts /bin/sleep 60 as a child of this test, so a known process stays in the census for the
    // whole test.
    child = std::make_unique<testing::ChildProcess>("/bin/sleep", std::vector<std::string>{"60"},
                                                    std::map<std::string, std::string>{}, root / "child.out");
  }

  // The child once it runs sleep (between fork and exec it is a copy of this test).
  std::optional<TProcessInfo> ChildInCensus() {
    std::optional<TProcessInfo> found;
    // Polls for up to 5 s until the child's pid shows the sleep image. If time runs out, the last
    // lookup is still returned, so callers re-check the path.
    testing::WaitUntil(
        [&] {
          found = Find(beholder->GetProcessList(), child->Pid());
          return found && found->FProcessPath.ends_with("/sleep");
        },
        5s);
    return found;
  }

  testing::TempRoot root;
  std::unique_ptr<platform::IPlatform> station;
  std::unique_ptr<TBeholder> beholder;
  std::unique_ptr<testing::ChildProcess> child;
};

TEST_F(BeholderLinuxTest, ChildIsAttributedLikeItsParentWithItsPackagesVersionData) {
  const std::optional<TProcessInfo> sleeper = ChildInCensus();
  ASSERT_TRUE(sleeper && sleeper->FProcessPath.ends_with("/sleep"));
  const std::vector<TProcessInfo> census = beholder->GetProcessList();
  const std::optional<TProcessInfo> self = Find(census, ::getpid());
  ASSERT_TRUE(self.has_value());

  EXPECT_EQ(sleeper->FUid, ::getuid());
  EXPECT_EQ(sleeper->FUser, self->FUser);
  EXPECT_EQ(sleeper->FSessionId, self->FSessionId) << "a child stays in its parent's session";
  EXPECT_NE(sleeper->FStartKey, 0u);
  // Start times are in days, so 1.0 / 86400 is one second of slack for the child starting in the
  // same second as this test.
  EXPECT_GT(sleeper->FStartTime, self->FStartTime - 1.0 / 86400) << "started after this test";
  // 60.0 / 86400 is one minute, enough to allow for how long setup and polling take.
  EXPECT_LT(std::abs(sleeper->FStartTime - Now()), 60.0 / 86400) << "a start in local time, moments ago";

  const platform::TVersionData version = station->VersionInfo().Lookup(sleeper->FProcessPath);
  EXPECT_EQ(sleeper->FName, TUtils::FilterString(version.Description));
  EXPECT_EQ(sleeper->FCompanyName, TUtils::FilterString(version.Company));
  EXPECT_EQ(sleeper->FVersion, TUtils::FilterString(version.Version));
  // Without a package database the version texts are empty, so the beautiful-name check below
  // would prove nothing and is skipped.
  if (version.Description.empty()) GTEST_SKIP() << "no package database owns " << sleeper->FProcessPath << " here";
  EXPECT_EQ(sleeper->GetBeautifulName(), sleeper->FName);
}

TEST_F(BeholderLinuxTest, StopReachesOnlyTheProcessOfTheCensus) {
  const std::optional<TProcessInfo> sleeper = ChildInCensus();
  ASSERT_TRUE(sleeper && sleeper->FProcessPath.ends_with("/sleep"));

  // Where the census does not count the child as a user's process, the stop must be refused, and
  // the child must still be running 100 ms later.
  if (!beholder->IsUserProcess(*sleeper)) {
    EXPECT_FALSE(beholder->ProcessTerminate(*sleeper)) << "not a user's process here: never stopped";
    EXPECT_FALSE(child->Wait(100ms).has_value());
  }
  // Taken for a user's process, to reach the platform's kill.
  TProcessInfo target = *sleeper;
  // Faking uid 1000 and session 2 makes the copy pass the user-process check, so the stop reaches
  // the platform's kill.
  target.FUid = 1000;
  target.FSessionId = 2;
  TProcessInfo stale = target;
  // A start key one off keeps the pid but names another start, so the kill must be refused and
  // sleep left running.
  stale.FStartKey += 1;
  EXPECT_FALSE(beholder->ProcessTerminate(stale)) << "a pid of another start is not that process";
  EXPECT_FALSE(child->Wait(100ms).has_value());

  EXPECT_TRUE(beholder->ProcessTerminate(target));
  // The child has 5 s to be reaped after a stop reported as done, and then it must be gone from a
  // new census.
  EXPECT_TRUE(child->Wait(5s).has_value());
  EXPECT_FALSE(Find(beholder->GetProcessList(), child->Pid()).has_value());
}

}  // namespace
}  // namespace kestrum
