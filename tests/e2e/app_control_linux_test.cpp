// Controlled applications on the linux backend: the real service as root on a
// station of the test's own (sd-login's files and logind's mock in a private
// mount namespace), real processes of an unprivileged user, labsim as the lab
// server. A forbidden program is stopped within one monitor round when the user
// starts it in the display session, in an SSH session, outside every session, or
// through an exec from a harmless program; root's is left alone; an observed one
// reaches the server as running.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/lab_fixture.h"
#include "tests/support/linux_station.h"

namespace kestrum {
namespace {

using nlohmann::json;
using testing::LabServer;
using testing::Station;
using testing::TempRoot;
using testing::TLinuxStation;
using testing::WaitUntil;
using namespace std::chrono_literals;

constexpr const char* kPassword = "lab secret";
// Logged once per round on a single-session station, before the round's kills.
constexpr const char* kRoundLine = "in lists: observed ";

json Scenario() {
  return json{{"version", "2.5"},
              {"lock_status", "unlocked"},
              {"settings", {{"i_am_alive_period", 300}, {"room_name", "Room 2"}}},
              {"apps",
               {{"app_cache",
                 {{"modifytime", "2026-12-01T10:00:00"},
                  {"applications", json::array({json{{"id", 7}, {"path", "*/gimp"}},
                                                json{{"id", 8}, {"path", "*/game"}}})}}},
                {"restrict", json::array({8})}}}};
}

std::string RealPath(const char* path) {
  char* real = realpath(path, nullptr);
  const std::string resolved = real != nullptr ? real : "";
  free(real);
  return resolved;
}

class LinuxAppControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = TLinuxStation::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    FStation = std::make_unique<TLinuxStation>();
    FStudent = FStation->Student();
    FStation->AddSession(TLinuxStation::SshSession("8", FStudent, "pc-31"));
    FStation->AddSession(TLinuxStation::DisplaySession("7", FStudent, ":93"));
    FGame = FStation->InstallProgram(RealPath("/bin/sleep"), "game");
    FGimp = FStation->InstallProgram(RealPath("/bin/sleep"), "gimp");
    FLab = std::make_unique<LabServer>(FRoot, kPassword, Scenario());
    FService = std::make_unique<Station>(FRoot, FLab->GuardContextUrl(), kPassword, "{}",
                                         FStation->ServiceEnvironment(), "\"StationType\"=\"regular\"\n");
    // The lists have arrived once the monitor counts them.
    ASSERT_TRUE(FService->WaitForLog("in lists: observed 1, forbidden 1", 30s)) << FService->Log();
  }

  // How many rounds the monitor has begun (before the log's first line that
  // holds `until`, when given and there).
  int Rounds(const std::string& until = {}) const {
    const std::string log = FService->Log();
    const std::size_t end = until.empty() ? std::string::npos : log.find(until);
    int count = 0;
    for (std::size_t at = log.find(kRoundLine); at < end && at != std::string::npos; at = log.find(kRoundLine, at + 1)) {
      ++count;
    }
    return count;
  }

  // The program of the user, once it runs (or once it was stopped: a start
  // brings a round forward, which may stop it before it is seen running). The
  // rounds begun before its start are noted.
  pid_t Start(const std::vector<std::string>& argv, const TLinuxStation::TUser& user,
              std::optional<std::string> session, const std::string& runs) {
    const int since = Rounds();
    const pid_t pid = FStation->Start(argv, user, std::move(session));
    FRoundsBefore[pid] = since;
    EXPECT_TRUE(WaitUntil([&] { return TLinuxStation::Executable(pid) == runs || FStation->Ended(pid); }, 5s));
    return pid;
  }

  // Waits (at most 30 s) for each process to end; for each, how many rounds began
  // after `since` (by default: its start) until it was seen gone, or nullopt when
  // it still runs.
  std::map<pid_t, std::optional<int>> RoundsUntilEnded(const std::vector<pid_t>& pids,
                                                       std::optional<int> since = std::nullopt) {
    std::map<pid_t, std::optional<int>> rounds;
    for (const pid_t pid : pids) rounds[pid] = std::nullopt;
    WaitUntil(
        [&] {
          bool all = true;
          for (auto& [pid, count] : rounds) {
            // Counted up to the kill: rounds go on while the end is noticed.
            if (!count && FStation->Ended(pid)) {
              count = Rounds("Process " + std::to_string(pid) + " has been terminated") -
                      since.value_or(FRoundsBefore[pid]);
            }
            all = all && count.has_value();
          }
          return all;
        },
        30s);
    return rounds;
  }

  TempRoot FRoot;
  std::unique_ptr<TLinuxStation> FStation;
  TLinuxStation::TUser FStudent;
  std::string FGame;
  std::string FGimp;
  std::unique_ptr<LabServer> FLab;
  std::unique_ptr<Station> FService;
  std::map<pid_t, int> FRoundsBefore;
};

TEST_F(LinuxAppControlTest, ForbiddenProgramsOfTheUserAreStoppedWithinARoundAndRootsAreLeftAlone) {
  struct Case {
    const char* What;
    TLinuxStation::TUser User;
    std::optional<std::string> Session;
    // The session the stop message goes to; nullopt: never stopped.
    std::optional<int> StoppedIn;
  };
  const Case cases[] = {
      {"started in the display session", FStudent, "7", 7},
      {"started in an SSH session of the user", FStudent, "8", 8},
      {"started outside every session: the display session's", FStudent, std::nullopt, 7},
      {"run by root in the user's session", TLinuxStation::Root(), "7", std::nullopt},
  };
  std::vector<pid_t> pids;
  for (const Case& c : cases) pids.push_back(Start({FGame, "60"}, c.User, c.Session, FGame));
  const pid_t observed = Start({FGimp, "60"}, FStudent, "7", FGimp);
  const int since = Rounds();

  const std::map<pid_t, std::optional<int>> rounds = RoundsUntilEnded({pids[0], pids[1], pids[2]});
  const std::string log = FService->Log();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].What);
    if (!cases[i].StoppedIn) continue;
    ASSERT_TRUE(rounds.at(pids[i]).has_value()) << "never stopped\n" << log;
    // The round running when it started may have taken its census before; the next one stops it.
    EXPECT_LE(*rounds.at(pids[i]), 2) << log;
    EXPECT_NE(log.find("Show message for hostname  and session id " + std::to_string(*cases[i].StoppedIn)),
              std::string::npos)
        << log;
  }
  EXPECT_NE(log.find("Message will be shown \"Application \"game\" has been shut down by License Manager."),
            std::string::npos);

  // Root's goes on through later rounds, counted as running under its id.
  const pid_t root = pids[3];
  ASSERT_TRUE(WaitUntil([&] { return Rounds() >= since + 3; }, 20s));
  EXPECT_FALSE(FStation->Ended(root));
  EXPECT_NE(FService->Log().find("Process " + std::to_string(root) +
                                 " of application 8 is not a user's process and keeps running"),
            std::string::npos);

  // The observed one runs on and reaches the server.
  EXPECT_TRUE(FLab->WaitFor(
      [](const json& line) {
        return (line.value("kind", "") == "state" || line.value("kind", "") == "ws_packet") &&
               line.value("request", "").find("<application_state id=\"7\"") != std::string::npos;
      },
      20s))
      << FService->Log();
  EXPECT_FALSE(FStation->Ended(observed));
}

TEST_F(LinuxAppControlTest, AForbiddenProgramsStartBringsTheRoundForwardAndItEndsLongBeforeThePeriod) {
  // Just after a round: the period alone would leave it running for about 3 s.
  const int since = Rounds();
  ASSERT_TRUE(WaitUntil([&] { return Rounds() > since; }, 10s)) << FService->Log();
  const auto start = std::chrono::steady_clock::now();
  const pid_t game = FStation->Start({FGame, "60"}, FStudent, "7");
  ASSERT_TRUE(WaitUntil([&] { return FStation->Ended(game); }, 10s)) << FService->Log();
  const auto lived = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::cout << "[ figure ] a forbidden program ended " << lived.count() << " ms after its start\n";
  EXPECT_LT(lived, 1500ms) << FService->Log();
  EXPECT_NE(FService->Log().find("Show message for hostname  and session id 7"), std::string::npos);
}

TEST_F(LinuxAppControlTest, AForbiddenProgramExecdByAHarmlessOneIsStoppedWithinARoundOfTheExec) {
  // The shell runs as the user until the test lets it exec the game under its pid.
  const std::string go = FStation->Programs() + "/go";
  ASSERT_EQ(mkfifo(go.c_str(), 0600), 0);
  ASSERT_EQ(chown(go.c_str(), FStudent.Uid, FStudent.Gid), 0);
  const pid_t shell = Start({RealPath("/bin/sh"), "-c", "read line < \"$0\"; exec \"$1\" 60", go, FGame}, FStudent,
                            "7", RealPath("/bin/sh"));
  // Seen as harmless by at least one whole round.
  const int seen = Rounds();
  ASSERT_TRUE(WaitUntil([&] { return Rounds() >= seen + 2; }, 20s)) << FService->Log();
  ASSERT_FALSE(FStation->Ended(shell));

  { std::ofstream(go) << "go\n"; }
  ASSERT_TRUE(WaitUntil([&] { return TLinuxStation::Executable(shell) == FGame || FStation->Ended(shell); }, 5s));
  const int since = Rounds();
  const std::optional<int> rounds = RoundsUntilEnded({shell}, since).at(shell);
  ASSERT_TRUE(rounds.has_value()) << "an exec keeps the pid and the start, yet it is a new program\n"
                                  << FService->Log();
  EXPECT_LE(*rounds, 2) << FService->Log();
  EXPECT_NE(FService->Log().find("Show message for hostname  and session id 7"), std::string::npos);
}

}  // namespace
}  // namespace kestrum
