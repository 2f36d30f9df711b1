// The exec guard of the real service as root, on a station of the test's own
// (tests/support/linux_station: a private mount namespace) with a tmpfs mounted
// there as the only watched filesystem, labsim as the lab server. A forbidden
// program started by the student fails with EPERM and never runs while an
// allowed one runs, and the student is told in the session; a killed service
// leaves executions working; a decision held past its deadline lets the
// execution through.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/support/fanotify_probe.h"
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
namespace fs = std::filesystem;

constexpr const char* kPassword = "lab secret";
constexpr const char* kRoundLine = "in lists: observed ";

json Scenario() {
  return json{{"version", "2.5"},
              {"lock_status", "unlocked"},
              {"settings", {{"i_am_alive_period", 300}, {"room_name", "Room 2"}}},
              {"apps",
               {{"app_cache",
                 {{"modifytime", "2026-12-01T10:00:00"},
                  {"applications", json::array({json{{"id", 7}, {"path", "*/editor"}},
                                                json{{"id", 8}, {"path", "*/game"}}})}}},
                {"restrict", json::array({8})}}}};
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The pids of the processes of this user that run this executable.
std::set<pid_t> Running(const std::string& executable, uid_t uid) {
  std::set<pid_t> pids;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return pids;
  while (const dirent* entry = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    struct stat owner {};
    if (stat(("/proc/" + std::to_string(pid)).c_str(), &owner) != 0 || owner.st_uid != uid) continue;
    if (TLinuxStation::Executable(pid) == executable) pids.insert(pid);
  }
  closedir(proc);
  return pids;
}

class ExecGuardLinuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = TLinuxStation::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    if (const std::string why = testing::FanotifyPermissionsUnavailable(); !why.empty()) GTEST_SKIP() << why;
    FStation = std::make_unique<TLinuxStation>();
    FStudent = FStation->Student();
    FStation->AddSession(TLinuxStation::DisplaySession("7", FStudent, ":93"));
    // The service's program folder is below the root: the messenger runs as the student.
    ASSERT_EQ(chmod(FRoot.Path().c_str(), 0755), 0);
    // The only filesystem the service's guard watches: mounted in this namespace alone.
    // Below the station's program folder, which every user may reach.
    FWatched = FStation->Programs() + "/watched";
    fs::create_directories(FWatched);
    ASSERT_EQ(mount("tmpfs", FWatched.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777"), 0);
    FGame = Install("game");
    FEditor = Install("editor");
    // A package database of the test's own, so that a test can hold the version data up.
    FRoot.WriteFile("var/lib/dpkg/status", "");
    fs::create_directories(FRoot / "var/lib/dpkg/info");

    FLab = std::make_unique<LabServer>(FRoot, kPassword, Scenario());
    FService = std::make_unique<Station>(FRoot, FLab->GuardContextUrl(), kPassword, "{}",
                                         FStation->ServiceEnvironment(),
                                         "\"StationType\"=\"regular\"\n\"ExecGuard\"=\"1\"\n"
                                         "\"ExecGuardMounts\"=\"" + FWatched + "\"\n");
    ASSERT_TRUE(FService->WaitForLog("The exec guard watches " + FWatched + " (tmpfs)", 30s)) << FService->Log();
    ASSERT_TRUE(FService->WaitForLog("The exec guard answers every start of a program", 30s)) << FService->Log();
    ASSERT_TRUE(FService->WaitForLog("in lists: observed 1, forbidden 1", 30s)) << FService->Log();
    // The lists reach the guard at the end of the round that counted them.
    const int seen = Rounds();
    ASSERT_TRUE(WaitUntil([&] { return Rounds() > seen; }, 20s)) << FService->Log();
  }

  void TearDown() override {
    FService.reset();
    FLab.reset();
    FStation.reset();
    if (!FWatched.empty()) umount2(FWatched.c_str(), MNT_DETACH);
  }

  std::string Install(const std::string& name) const {
    const std::string target = FWatched + "/" + name;
    fs::copy_file(fs::canonical("/usr/bin/touch"), target);
    chmod(target.c_str(), 0755);
    return target;
  }

  int Rounds() const {
    const std::string log = FService->Log();
    int count = 0;
    for (std::size_t at = log.find(kRoundLine); at != std::string::npos; at = log.find(kRoundLine, at + 1)) ++count;
    return count;
  }

  struct TRun {
    std::string ExitCode;
    std::string Errors;
  };

  // The program started by the student's shell in the display session, with a
  // marker file to create; the shell's exit code for it and what it said.
  TRun RunAsStudent(const std::string& program, const std::string& name) {
    const std::string marker = FWatched + "/" + name + ".ran";
    const std::string code = FWatched + "/" + name + ".code";
    const std::string errors = FWatched + "/" + name + ".errors";
    FStation->Start({"/bin/sh", "-c", "\"$0\" \"$1\" 2>\"$2\"; echo $? >\"$3\"", program, marker, errors, code},
                    FStudent, "7");
    EXPECT_TRUE(WaitUntil([&] { return fs::exists(code) && !ReadText(code).empty(); }, 20s)) << name;
    return {ReadText(code), ReadText(errors)};
  }

  bool Ran(const std::string& name) const { return fs::exists(FWatched + "/" + name + ".ran"); }

  TempRoot FRoot;
  std::unique_ptr<TLinuxStation> FStation;
  TLinuxStation::TUser FStudent;
  std::string FWatched;
  std::string FGame;
  std::string FEditor;
  std::unique_ptr<LabServer> FLab;
  std::unique_ptr<Station> FService;
};

TEST_F(ExecGuardLinuxTest, AForbiddenProgramNeverStartsAndItsUserIsToldWhileAnAllowedOneRuns) {
  const std::string notice = fs::canonical(FRoot / "opt/kestrum/stationnotice").string();
  std::set<pid_t> notices;

  const TRun game = RunAsStudent(FGame, "game");
  EXPECT_EQ(game.ExitCode, "126");
  EXPECT_NE(game.Errors.find("Operation not permitted"), std::string::npos) << game.Errors;
  // The messenger comes up in the student's session.
  EXPECT_TRUE(WaitUntil(
      [&] {
        notices.merge(Running(notice, FStudent.Uid));
        return !notices.empty();
      },
      20s))
      << FService->Log();
  EXPECT_FALSE(Ran("game"));

  const TRun editor = RunAsStudent(FEditor, "editor");
  EXPECT_EQ(editor.ExitCode, "0") << editor.Errors;
  EXPECT_TRUE(Ran("editor"));

  const std::string log = FService->Log();
  EXPECT_NE(log.find("The start of " + FGame + " by process"), std::string::npos) << log;
  EXPECT_NE(log.find("Message will be shown \"Application \"game\" has been shut down by License Manager."),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Show message for hostname  and session id 7"), std::string::npos) << log;
}

TEST_F(ExecGuardLinuxTest, ARefusedStartRepeatedInALoopTellsTheUserOnce) {
  for (int i = 0; i < 3; ++i) EXPECT_EQ(RunAsStudent(FGame, "game" + std::to_string(i)).ExitCode, "126");
  ASSERT_TRUE(FService->WaitForLog("Show message for hostname  and session id 7", 20s)) << FService->Log();
  std::this_thread::sleep_for(1s);
  const std::string log = FService->Log();
  std::size_t refusals = 0;
  std::size_t messages = 0;
  for (std::size_t at = log.find("The start of " + FGame); at != std::string::npos;
       at = log.find("The start of " + FGame, at + 1)) {
    ++refusals;
  }
  for (std::size_t at = log.find("Message will be shown \"Application \"game\""); at != std::string::npos;
       at = log.find("Message will be shown \"Application \"game\"", at + 1)) {
    ++messages;
  }
  EXPECT_EQ(refusals, 3u) << log;
  EXPECT_EQ(messages, 1u) << log;
}

TEST_F(ExecGuardLinuxTest, AKilledServiceLeavesLaterExecutionsWorking) {
  ASSERT_EQ(RunAsStudent(FGame, "before").ExitCode, "126");
  FService->Process().Signal(SIGKILL);
  ASSERT_TRUE(FService->Process().Wait(20s).has_value());
  // Nobody answers any more: the kernel lets every execution through.
  const TRun after = RunAsStudent(FGame, "after");
  EXPECT_EQ(after.ExitCode, "0") << after.Errors;
  EXPECT_TRUE(Ran("after"));
  EXPECT_EQ(RunAsStudent(FEditor, "editor").ExitCode, "0");
}

TEST_F(ExecGuardLinuxTest, ADecisionHeldPastItsDeadlineLetsTheExecutionThrough) {
  // The package database is replaced by a pipe nobody writes: the next look at
  // the version data waits on it, as on a disk that does not answer.
  const std::string status = FRoot / "var/lib/dpkg/status";
  const std::string pipe = FRoot / "var/lib/dpkg/status.pipe";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0644), 0);
  ASSERT_EQ(rename(pipe.c_str(), status.c_str()), 0);

  const TRun game = RunAsStudent(FGame, "game");
  EXPECT_EQ(game.ExitCode, "0") << game.Errors;
  EXPECT_TRUE(Ran("game"));
  EXPECT_TRUE(FService->WaitForLog("The start of " + FGame, 10s)) << FService->Log();
  EXPECT_TRUE(FService->WaitForLog("was let through: no decision within 1500 ms", 10s)) << FService->Log();

  // The look-up gets its empty database and the service can stop.
  EXPECT_TRUE(WaitUntil(
      [&] {
        const int writer = open(status.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer < 0) return false;
        close(writer);
        return true;
      },
      10s));
}

}  // namespace
}  // namespace kestrum
