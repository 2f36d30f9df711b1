// The lock statuses a service keeps for its next run: the file's text both ways,
// what a damaged file leaves, which session gets its status back, and that the
// file is the service's alone and written only when what it holds changes.
#include "service/control/locker_kept_status.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "tests/support/log_capture.h"
#include "tests/support/temp_root.h"

namespace kestrum {
namespace {

using testing::TempRoot;
using TContent = TLockerKeptStatus::TContent;

TEST(LockerKeptStatusText, ReadsBackWhatItWrites) {
  TContent content;
  content.Station = lsLocked;
  content.Sessions[3] = {"LAB\\alice", lsHalflocked};
  content.Sessions[12] = {"LAB\\bob smith", lsUnlocked};
  const std::string text = TLockerKeptStatus::Serialise(content);
  EXPECT_EQ(text, "station locked\nsession 3 halflocked LAB\\alice\nsession 12 unlocked LAB\\bob smith\n");
  std::string error;
  const TContent read = TLockerKeptStatus::Parse(text, error);
  EXPECT_EQ(error, "");
  EXPECT_EQ(read.Station, lsLocked);
  EXPECT_EQ(read.Sessions, content.Sessions);
}

TEST(LockerKeptStatusText, ALineThatDoesNotReadIsSkippedAndNamed) {
  struct TCase {
    const char* Text;
    const char* Error;
  };
  const TCase cases[] = {
      {"station Locked\n", "line 1: unknown status"},
      {"station\n", "line 1: unknown status"},
      {"station locked\nsession x locked bob\n", "line 2: the session id is not a number"},
      {"session -1 locked bob\n", "line 1: the session id is not a number"},
      {"session 99999999999 locked bob\n", "line 1: the session id is not a number"},
      {"session 4 open bob\n", "line 1: unknown status"},
      {"session 4 locked\n", "line 1: no user"},
      {"\x01\xff garbage\n", "line 1: unknown kind"},
  };
  for (const TCase& c : cases) {
    std::string error;
    const TContent read = TLockerKeptStatus::Parse(c.Text, error);
    EXPECT_EQ(error, c.Error) << c.Text;
    EXPECT_TRUE(read.Sessions.empty()) << c.Text;
    // What reads around the bad line is kept.
    EXPECT_EQ(read.Station.has_value(), std::string(c.Text).starts_with("station locked")) << c.Text;
  }
}

class LockerKeptStatusTest : public ::testing::Test {
 protected:
  std::string File() const { return root / "data/lock-status"; }
  TempRoot root;
};

TEST_F(LockerKeptStatusTest, NothingKeptAtTheFirstRun) {
  TLockerKeptStatus kept(File());
  kept.Load();
  EXPECT_FALSE(kept.Station().has_value());
  EXPECT_FALSE(kept.TakeSession(2, "LAB\\alice").has_value());
}

TEST_F(LockerKeptStatusTest, TheStationsStatusSurvivesARunAndTheFileIsTheServicesAlone) {
  {
    TLockerKeptStatus kept(File());
    kept.Load();
    kept.KeepStation(lsLocked);
  }
  struct stat info{};
  ASSERT_EQ(::stat(File().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  TLockerKeptStatus next(File());
  next.Load();
  EXPECT_EQ(next.Station(), lsLocked);
}

TEST_F(LockerKeptStatusTest, TheSameStatusAgainCostsNoWrite) {
  TLockerKeptStatus kept(File());
  kept.Load();
  kept.KeepStation(lsLocked);
  std::filesystem::remove(File());
  kept.KeepStation(lsLocked);  // each exchange applies the status again
  EXPECT_FALSE(std::filesystem::exists(File()));
  kept.KeepStation(lsUnlocked);
  EXPECT_EQ(root.ReadFile("data/lock-status"), "station unlocked\n");
}

// After a restart the same session (id and user) gets its status back, once;
// after a reboot the sessions are new: nothing of theirs comes back, and the
// ones that did not come back are forgotten. Sessions that ended are not written.
TEST_F(LockerKeptStatusTest, ASessionGetsItsStatusBackOnlyWhenItIsTheSameSession) {
  root.WriteFile("data/lock-status",
                 "station locked\nsession 2 locked LAB\\alice\nsession 3 halflocked LAB\\bob\n"
                 "session 4 locked LAB\\carol\n");
  std::set<std::uint32_t> live{2, 3, 7};
  TLockerKeptStatus kept(File(), [&](std::uint32_t ASession) { return live.count(ASession) > 0; });
  kept.Load();
  kept.KeepStation(lsLocked);
  // Written unchanged while the sessions come back.
  EXPECT_EQ(root.ReadFile("data/lock-status"),
            "station locked\nsession 2 locked LAB\\alice\nsession 3 halflocked LAB\\bob\nsession 4 locked LAB\\carol\n");
  EXPECT_EQ(kept.TakeSession(2, "LAB\\alice"), lsLocked);
  EXPECT_FALSE(kept.TakeSession(2, "LAB\\alice").has_value());   // once
  EXPECT_FALSE(kept.TakeSession(3, "LAB\\mallory").has_value());  // a reused id
  EXPECT_FALSE(kept.TakeSession(3, "LAB\\bob").has_value());
  kept.KeepSession(2, "LAB\\alice", lsLocked);
  kept.EndTaking();
  EXPECT_FALSE(kept.TakeSession(4, "LAB\\carol").has_value());  // too late: it is gone
  EXPECT_EQ(root.ReadFile("data/lock-status"), "station locked\nsession 2 locked LAB\\alice\n");
  kept.KeepSession(7, "LAB\\dave", lsHalflocked);
  kept.KeepSession(8, "LAB\\erin", lsLocked);  // no entry any more
  EXPECT_EQ(root.ReadFile("data/lock-status"), "station locked\nsession 2 locked LAB\\alice\nsession 7 halflocked LAB\\dave\n");
}

TEST_F(LockerKeptStatusTest, ADamagedOrUnreadableFileIsSaidAndNeverStopsTheService) {
  root.WriteFile("data/lock-status", "station locked\nsession two locked LAB\\alice\n");
  testing::TLogCapture log;
  TLockerKeptStatus kept(File());
  kept.Load();
  EXPECT_EQ(kept.Station(), lsLocked);
  EXPECT_TRUE(log.Has("The kept lock status is damaged, line 2: the session id is not a number")) << log.Lines().size();

  // A folder in the file's place: not read, and keeping fails with a line.
  std::filesystem::remove(File());
  std::filesystem::create_directories(File() + "/x");
  TLockerKeptStatus blocked(File());
  blocked.Load();
  EXPECT_FALSE(blocked.Station().has_value());
  blocked.KeepStation(lsLocked);
  EXPECT_TRUE(log.AnyStartsWith("Can not keep the lock status - "));
}

}  // namespace
}  // namespace kestrum
