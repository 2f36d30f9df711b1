// The service watches the StationDesk it started: one that is killed comes back
// at once and locks again; one that is stopped (it takes no lock) is ended and
// started again; a session whose lock is lost again and again is logged off.
// The simulated station starts the real StationDesk, as the caller.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <sstream>

#include "tests/support/lab_fixture.h"

namespace kestrum {
namespace {

using nlohmann::json;
using std::chrono::seconds;
using testing::LabServer;
using testing::Station;
using testing::TempRoot;
using testing::WaitUntil;

constexpr const char* kPassword = "lab secret";
constexpr const char* kDeskLog = "var/lib/Kestrum Inc/Kestrum Guard/Logs/stationdesk.log";
constexpr const char* kLocked = "UI Web-server set lock status result lsLocked";
constexpr const char* kLockedAtStart = "<lock_status>2</lock_status>";

// How often the text is in the file.
int Count(const std::string& AText, const std::string& APart) {
  int count = 0;
  for (auto at = AText.find(APart); at != std::string::npos; at = AText.find(APart, at + 1)) ++count;
  return count;
}

int Logoffs(const TempRoot& root) {
  int count = 0;
  std::istringstream in(root.ReadFile("sim/actions.jsonl"));
  for (std::string line; std::getline(in, line);) {
    const json action = json::parse(line, nullptr, false);
    if (action.is_object() && action.value("action", "") == "logoff" && action.value("session", 0) == 2) ++count;
  }
  return count;
}

class LockSupervisionTest : public ::testing::Test {
 protected:
  // The station with a user logged on in session 2, whose StationDesk has reached the service.
  void Begin(const std::string& AKeyStoreValues = "") {
    FLab = std::make_unique<LabServer>(FRoot, kPassword, testing::LockScenario("unlocked"));
    testing::WriteStationSettings(FRoot, FLab->GuardContextUrl(), kPassword, testing::FreeLocalPort());
    FStation = std::make_unique<Station>(FRoot, FLab->GuardContextUrl(), kPassword, R"({"computer_name": "LAB-07"})",
                                         std::map<std::string, std::string>{{"QT_QPA_PLATFORM", "offscreen"}},
                                         AKeyStoreValues);
    ASSERT_TRUE(FStation->WaitForLog("All launching has finished", seconds(15))) << FStation->Log();
    FRoot.WriteFile("sim/sessions.json.tmp", R"([{"id": 2, "domain": "LAB", "user": "alice", "state": "active"}])");
    std::filesystem::rename(FRoot / "sim/sessions.json.tmp", FRoot / "sim/sessions.json");
    ASSERT_TRUE(WaitUntil([&] { return Desk() > 0 && DeskLog().find("Init result ") != std::string::npos; },
                          seconds(30)))
        << FStation->Log() << DeskLog();
  }

  std::string DeskLog() const { return FRoot.ReadFile(kDeskLog); }
  // The one StationDesk of the session; 0 when none (or more than one) runs.
  int Desk() const {
    const auto desks = testing::StationDeskPids(FRoot);
    return desks.size() == 1 ? desks.front() : 0;
  }
  // Lines of StationDesks that took the lock (pushed, or found at their start).
  int Locks() const {
    const std::string log = DeskLog();
    return Count(log, kLocked) + Count(log, kLockedAtStart);
  }
  // A StationDesk other than that one runs and has taken the lock since.
  bool LockedAgainBy(int AOld, int ALocksBefore) const {
    const int desk = Desk();
    return desk != 0 && desk != AOld && Locks() > ALocksBefore;
  }

  TempRoot FRoot;
  std::unique_ptr<LabServer> FLab;
  std::unique_ptr<Station> FStation;
};

TEST_F(LockSupervisionTest, AStoppedStationDeskIsEndedAndTheLockStillArrives) {
  ASSERT_NO_FATAL_FAILURE(Begin());
  const int stopped = Desk();
  ASSERT_EQ(::kill(stopped, SIGSTOP), 0);
  FLab->SetScenario(testing::LockScenario("locked"));
  // The push is not acknowledged: the service ends that StationDesk and the next
  // one takes the lock.
  EXPECT_TRUE(WaitUntil([&] { return LockedAgainBy(stopped, 0); }, seconds(60))) << FStation->Log() << DeskLog();
  // (The status it did not acknowledge may still be the unlock pushed at the
  // logon, when the stop came before it.)
  EXPECT_TRUE(FStation->WaitForLog("has not acknowledged the lock status ls", seconds(1))) << FStation->Log();
  EXPECT_EQ(Logoffs(FRoot), 0);
}

TEST_F(LockSupervisionTest, AKilledStationDeskIsBackAtOnceAndAKillLoopLogsTheSessionOff) {
  ASSERT_NO_FATAL_FAILURE(Begin());
  FLab->SetScenario(testing::LockScenario("locked"));
  ASSERT_TRUE(WaitUntil([&] { return Count(DeskLog(), kLocked) == 1; }, seconds(30))) << DeskLog();

  // Three losses within a minute are borne; each StationDesk is back and locked.
  for (int kill = 1; kill <= 3; ++kill) {
    const int desk = Desk();
    ASSERT_GT(desk, 0);
    const int locks = Locks();
    ASSERT_EQ(::kill(desk, SIGKILL), 0);
    ASSERT_TRUE(WaitUntil([&] { return LockedAgainBy(desk, locks); }, seconds(30)))
        << "kill " << kill << "\n" << FStation->Log() << DeskLog();
  }
  EXPECT_EQ(Logoffs(FRoot), 0) << FStation->Log();

  // The fourth is tampering: the lock screen says why, the session is logged
  // off and the journal says why.
  ASSERT_EQ(::kill(Desk(), SIGKILL), 0);
  // The reason shows for 10 s first; a busy machine may add a good deal.
  EXPECT_TRUE(WaitUntil([&] { return Logoffs(FRoot) == 1; }, seconds(60))) << FStation->Log();
  EXPECT_NE(DeskLog().find("show emergency message Your session is logged off because the lock screen"),
            std::string::npos)
      << DeskLog();
  EXPECT_TRUE(FStation->WaitForLog("was lost more than 3 times within 60 s", seconds(5))) << FStation->Log();
  EXPECT_NE(FRoot.ReadFile("sim/eventlog.jsonl").find("The session is logged off"), std::string::npos);
}

// One started for a locked session is told so: it takes the lock before it asks
// the service anything, and its lock answers say that the lock holds.
TEST_F(LockSupervisionTest, AStationDeskOfALockedSessionCoversBeforeItAsksTheService) {
  ASSERT_NO_FATAL_FAILURE(Begin());
  FLab->SetScenario(testing::LockScenario("locked"));
  ASSERT_TRUE(WaitUntil([&] { return Count(DeskLog(), kLocked) == 1; }, seconds(30))) << DeskLog();
  const int desk = Desk();
  const std::size_t before = DeskLog().size();
  ASSERT_EQ(::kill(desk, SIGKILL), 0);
  ASSERT_TRUE(WaitUntil([&] { return LockedAgainBy(desk, 0) && DeskLog().find("Init result ", before) != std::string::npos; },
                        seconds(30)))
      << FStation->Log() << DeskLog();
  const std::string log = DeskLog().substr(before);
  const auto covered = log.find("Started for a locked screen: lsLocked is taken before the service is asked");
  const auto applied = log.find("Lock status changed. New value - lsLocked");
  const auto asked = log.find("Do reguest to service: request initial state");
  ASSERT_NE(covered, std::string::npos) << log;
  ASSERT_NE(applied, std::string::npos) << log;
  ASSERT_NE(asked, std::string::npos) << log;
  EXPECT_LT(covered, asked) << log;
  EXPECT_LT(applied, asked) << log;
  // Its lock is asked after and said to hold: no loss but the kill is counted.
  EXPECT_EQ(log.find("does not hold"), std::string::npos) << log;
  EXPECT_EQ(FStation->Log().find("answers that its cover and grabs do not hold"), std::string::npos)
      << FStation->Log();
}

TEST_F(LockSupervisionTest, TamperActionNoneOnlyReports) {
  ASSERT_NO_FATAL_FAILURE(Begin("\"TamperAction\"=\"none\"\n"));
  FLab->SetScenario(testing::LockScenario("locked"));
  ASSERT_TRUE(WaitUntil([&] { return Count(DeskLog(), kLocked) == 1; }, seconds(30))) << DeskLog();
  for (int kill = 1; kill <= 4; ++kill) {
    const int desk = Desk();
    const int locks = Locks();
    ASSERT_EQ(::kill(desk, SIGKILL), 0);
    ASSERT_TRUE(WaitUntil([&] { return LockedAgainBy(desk, locks); }, seconds(30))) << FStation->Log();
  }
  EXPECT_TRUE(FStation->WaitForLog("Nothing is done (TamperAction none)", seconds(10))) << FStation->Log();
  EXPECT_EQ(Logoffs(FRoot), 0);
}

}  // namespace
}  // namespace kestrum
