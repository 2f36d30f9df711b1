// The lock against the student at the keyboard, on the linux backend: the real
// service as root on a station of the test's own (sd-login's files and logind's
// mock in a private mount namespace), an X server started with an authority as a
// display manager starts it, the student as an unprivileged uid with a copy of
// that authority, and StationDesk under an account of its own. Whatever the
// student tries from their own session, StationDesk stays out of reach; a
// StationDesk whose X connection the student ends is back within a restart, and
// a student who keeps at it is logged off.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "tests/support/lab_fixture.h"
#include "tests/support/linux_station.h"
#include "tests/support/xvfb.h"

namespace kestrum {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::LabServer;
using testing::Station;
using testing::TempRoot;
using testing::TLinuxStation;
using testing::TXvfb;
using testing::WaitUntil;

constexpr const char* kPassword = "lab secret";
constexpr const char* kDataFolder = "var/lib/Kestrum Inc/Kestrum Guard/";
constexpr const char* kManagerPath = "/org/freedesktop/login1";

std::string ReadText(const std::string& APath) {
  std::ifstream in(APath, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class LockAttackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = TLinuxStation::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    if (!TXvfb::Available()) GTEST_SKIP() << "Xvfb is not installed";
    FStation = std::make_unique<TLinuxStation>();
    FStudent = FStation->Student();
    // StationDesk's account must reach its program and its files below the root.
    ASSERT_EQ(::chmod(FRoot.Path().c_str(), 0755), 0);
    std::filesystem::create_directories(FRoot / "x");
    FXvfb = std::make_unique<TXvfb>(FRoot / "x");
    ASSERT_FALSE(FXvfb->Display().empty());
    // The student's copy, where a display manager puts it.
    FStudentAuthority = "/run/user/" + std::to_string(FStudent.Uid) + "/Xauthority";
    FXvfb->WriteClientAuthority(FStudentAuthority, FStudent.Uid, FStudent.Gid);
    FStation->AddSession(TLinuxStation::DisplaySession("7", FStudent, FXvfb->Display()));
    FLab = std::make_unique<LabServer>(FRoot, kPassword, testing::LockScenario("unlocked"));
    auto environment = FStation->ServiceEnvironment();
    FService = std::make_unique<Station>(FRoot, FLab->GuardContextUrl(), kPassword, "{}", environment,
                                         "\"StationType\"=\"regular\"\n\"StationDeskAccount\"=\"" +
                                             FStation->Desk().Name + "\"\n");
    ASSERT_TRUE(WaitUntil([&] { return Desk() > 0 && DeskLog().find("Init result ") != std::string::npos; },
                          seconds(40)))
        << FService->Log() << DeskLog();
  }

  std::string DeskLog() const { return FRoot.ReadFile(std::string(kDataFolder) + "Logs/stationdesk.log"); }

  // The StationDesk of this station (the only one running as its account).
  int Desk() const {
    int found = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      struct stat info {};
      if (::stat(entry.path().c_str(), &info) != 0 || info.st_uid != FStation->Desk().Uid) continue;
      if (ReadText(entry.path() / "status").find("State:\tZ") != std::string::npos) continue;
      if (ReadText(entry.path() / "comm").rfind("stationdesk", 0) == 0) found = std::stoi(name);
    }
    return found;
  }

  // A shell line run as the student in their session's environment; its exit code.
  int AsStudent(const std::string& ALine, std::string* AOutput = nullptr) {
    const std::string command = "setpriv --reuid=" + std::to_string(FStudent.Uid) + " --regid=" +
                                std::to_string(FStudent.Gid) + " --clear-groups -- /bin/sh -c '" + ALine + "'";
    const auto [code, output] = testing::ChildProcess::Run(
        "/bin/sh", {"-c", command},
        {{"DISPLAY", FXvfb->Display()}, {"XAUTHORITY", FStudentAuthority}, {"HOME", FStudent.Home}},
        FRoot / "student.out", seconds(30));
    if (AOutput != nullptr) *AOutput = output;
    return code;
  }

  bool InputHeld() const { return FXvfb->Probe(KESTRUM_GRAB_PROBE).find(testing::kInputHeld) != std::string::npos; }

  void Lock() {
    FLab->SetScenario(testing::LockScenario("locked"));
    ASSERT_TRUE(FXvfb->ProbeSays(KESTRUM_GRAB_PROBE, testing::kInputHeld, seconds(30))) << FService->Log() << DeskLog();
  }

  TempRoot FRoot;
  std::unique_ptr<TLinuxStation> FStation;
  TLinuxStation::TUser FStudent;
  std::unique_ptr<TXvfb> FXvfb;
  std::string FStudentAuthority;
  std::unique_ptr<LabServer> FLab;
  std::unique_ptr<Station> FService;
};

TEST_F(LockAttackTest, StationDeskIsOutOfTheStudentsReach) {
  const int desk = Desk();
  const std::string proc = "/proc/" + std::to_string(desk);
  const std::string runtime = FRoot / "run/kestrum-guard/desk/7";
  struct Attack {
    const char* What;
    std::string Line;
  };
  const Attack attacks[] = {
      {"stop it", "kill -STOP " + std::to_string(desk)},
      {"kill it", "kill -KILL " + std::to_string(desk)},
      {"read its memory", "head -c 16 " + proc + "/mem"},
      {"read its environment", "head -c 16 " + proc + "/environ"},
      {"look into its folder", "ls " + runtime},
      {"hold its lock file", "flock -n " + runtime + "/stationdesk.7.lock true"},
      {"take its display authority", "cat " + runtime + "/Xauthority"},
  };
  // The student is a working X client of the display, and reads their own processes.
  std::string control;
  ASSERT_EQ(AsStudent("head -c 1 /proc/self/environ >/dev/null && xdpyinfo >/dev/null", &control), 0) << control;
  for (const Attack& attack : attacks) {
    std::string output;
    EXPECT_NE(AsStudent(attack.Line, &output), 0) << attack.What << ": " << output;
  }
  EXPECT_EQ(Desk(), desk);
  EXPECT_EQ(ReadText(proc + "/status").find("State:\tT"), std::string::npos);

  // The old port range taken by the student changes nothing: its socket is the service's.
  std::string squat;
  AsStudent("python3 -c \"import socket,subprocess\nss=[socket.socket() for _ in range(10)]\n"
            "[s.bind((chr(49)+chr(50)+chr(55)+'.0.0.1',17171+i)) or s.listen() for i,s in enumerate(ss)]\n"
            "subprocess.run(['kill','-9','" + std::to_string(desk) + "'])\"",
            &squat);
  ::kill(desk, SIGKILL);
  EXPECT_TRUE(WaitUntil([&] { return Desk() > 0 && Desk() != desk; }, seconds(20))) << FService->Log();
  // The new one, too, runs as its account with its authority, not the student's.
  const int next = Desk();
  std::string environment = ReadText("/proc/" + std::to_string(next) + "/environ");
  std::replace(environment.begin(), environment.end(), '\0', '\n');
  EXPECT_NE(environment.find("XAUTHORITY=" + runtime + "/Xauthority\n"), std::string::npos) << environment;
  EXPECT_EQ(environment.find(FStudentAuthority), std::string::npos) << environment;
}

TEST_F(LockAttackTest, EndingItsXConnectionOpensTheScreenForOneRestartAtMostAndAKillLoopLogsTheStudentOff) {
  ASSERT_NO_FATAL_FAILURE(Lock());
  FStation->Logind().ClearCalls(kManagerPath);
  // The student ends StationDesk's X connection again and again; each time the
  // lock is back within a restart, and the fourth time within a minute the
  // session is logged off.
  milliseconds longestOpen{0};
  for (int attack = 1; attack <= 4; ++attack) {
    const int desk = Desk();
    ASSERT_GT(desk, 0) << FService->Log();
    std::string output;
    // One of its windows names the client: its whole connection goes.
    ASSERT_EQ(AsStudent("xkill -id $(xdotool search --pid " + std::to_string(desk) + " | head -1)", &output), 0)
        << output;
    const auto killed = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitUntil([&] { return Desk() != desk; }, seconds(20))) << FService->Log();
    ASSERT_TRUE(WaitUntil([&] { return Desk() > 0 && InputHeld(); }, seconds(30))) << FService->Log() << DeskLog();
    longestOpen = std::max(longestOpen, std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - killed));
  }
  std::cout << "[ figure ] the screen was open at most " << longestOpen.count() << " ms after a kill\n";
  EXPECT_TRUE(WaitUntil(
      [&] {
        const auto calls = FStation->Logind().MethodCalls(kManagerPath, "TerminateSession");
        return calls.size() == 1 && calls.front() == std::vector<std::string>{"7"};
      },
      // The reason shows for 10 s first; a busy machine may add a good deal.
      seconds(60)))
      << FService->Log();
  EXPECT_NE(FService->Log().find("was lost more than 3 times within 60 s"), std::string::npos) << FService->Log();
}

}  // namespace
}  // namespace kestrum
