// The census's sessions as sd-login really answers them, on a station of the
// test's own (a private mount namespace with sd-login's files and cgroup texts
// bound over /proc/<pid>/cgroup): a process's own session, its owner's display
// session for a process outside every session, and the census that puts both
// together with root's processes left to the system.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/proc_census.h"
#include "platform/linux/session_id_map.h"
#include "tests/support/child_process.h"
#include "tests/support/linux_station.h"

namespace kestrum::platform {
namespace {

using namespace std::chrono_literals;
using testing::TLinuxStation;
using testing::WaitUntil;

// Fixture that builds a private station holding two sessions of the student: display session "7"
// on ":93" and a remote text session "c3" from "pc-4". It installs a copy of sleep under its own
// name. Each test skips when the station cannot be built.
class CensusLogindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = TLinuxStation::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    FStation = std::make_unique<TLinuxStation>();
    FStudent = FStation->Student();
    FStation->AddSession(TLinuxStation::DisplaySession("7", FStudent, ":93"));
    FStation->AddSession(TLinuxStation::SshSession("c3", FStudent, "pc-4"));
    FProgram = FStation->InstallProgram("/bin/sleep", "sleeper");
  }

  // A sleeper of the user, once it runs the program.
  pid_t Start(const TLinuxStation::TUser& user, std::optional<std::string> session) {
    // Waiting until the process runs the installed program means the census sees the sleeper
    // rather than the forked image before exec. A timeout only fails the check, and the pid is
    // returned anyway.
    const pid_t pid = FStation->Start({FProgram, "60"}, user, std::move(session));
    EXPECT_TRUE(WaitUntil([&] { return TLinuxStation::Executable(pid) == FProgram; }, 5s));
    return pid;
  }

  std::unique_ptr<TLinuxStation> FStation;
  TLinuxStation::TUser FStudent;
  std::string FProgram;
  // One map is shared by the tests and the census, so a non-numeric session id like "c3" gets the
  // same number on both sides.
  std::shared_ptr<TSessionIdMap> FIds = std::make_shared<TSessionIdMap>();
};

TEST_F(CensusLogindTest, SdLoginAnswersComeThroughTheSessionMap) {
  const TCensusSessions sessions = LogindCensusSessions(FIds);
  const pid_t seated = Start(FStudent, "7");
  const pid_t remote = Start(FStudent, "c3");
  const pid_t outside = Start(FStudent, std::nullopt);
  struct Case {
    const char* What;
    pid_t Pid;
    std::optional<std::uint32_t> Session;
  };
  // "7" is numeric and stands for itself, while "c3" goes through the map. 0x3FFFFFFF is taken as
  // a pid that names no live process, and like an outside process it has no session.
  const Case cases[] = {
      {"a session with a number", seated, 7u},
      {"a session with another id", remote, FIds->ToNumber("c3")},
      {"outside every session", outside, std::nullopt},
      {"a process that is gone", 0x3FFFFFFF, std::nullopt},
  };
  // The second round repeats the lookups to show the first round left no stale answer behind.
  for (int round = 0; round < 2; ++round) {  // the same answers again, with nothing held over
    for (const Case& c : cases) {
      SCOPED_TRACE(c.What);
      EXPECT_EQ(sessions.OfProcess(c.Pid), c.Session);
    }
  }
  // Mapped numbers begin at kFirstMapped.
  EXPECT_GE(FIds->ToNumber("c3"), TSessionIdMap::kFirstMapped);
  EXPECT_EQ(sessions.DisplayOf(FStudent.Uid), 7u) << "the graphical session is the user's display";
  // Uid + 1 is taken as a user with no sessions on the station.
  EXPECT_EQ(sessions.DisplayOf(FStudent.Uid + 1), std::nullopt) << "a user with no sessions has no display";
}

TEST_F(CensusLogindTest, TheCensusPutsEveryProcessInItsSession) {
  struct Case {
    const char* What;
    TLinuxStation::TUser User;
    std::optional<std::string> Session;
    std::uint32_t Expected;
  };
  // The expected numbers: a session-less process of the student falls to its owner's display
  // session 7. A session-less root process falls to 0, the system's. Root inside session 7 keeps
  // 7.
  const Case cases[] = {
      {"the user's own in the display session", FStudent, "7", 7u},
      {"the user's own in a remote text session", FStudent, "c3", FIds->ToNumber("c3")},
      {"the user's outside every session: the display session's", FStudent, std::nullopt, 7u},
      {"root's outside every session: the system's", TLinuxStation::Root(), std::nullopt, 0u},
      {"root's in the user's session: that session's", TLinuxStation::Root(), "7", 7u},
  };
  std::vector<pid_t> pids;
  for (const Case& c : cases) pids.push_back(Start(c.User, c.Session));

  // Both census modes must give the same answers; per the trace text, the events mode only takes
  // effect when the test runs as root.
  for (const bool events : {true, false}) {
    TProcCensus census(LogindCensusSessions(FIds), events);
    const std::vector<TProcessEntry> entries = census.List();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      SCOPED_TRACE(std::string(cases[i].What) + (events ? ", fed by events (when root)" : ", reading everything"));
      const auto entry = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.Pid == pids[i]; });
      // ASSERT ends this test if a started pid is missing, before it is dereferenced.
      ASSERT_NE(entry, entries.end());
      EXPECT_EQ(entry->SessionId, cases[i].Expected);
      EXPECT_EQ(entry->Uid, cases[i].User.Uid);
      EXPECT_EQ(entry->User, cases[i].User.Name);
    }
  }
}

}  // namespace
}  // namespace kestrum::platform
