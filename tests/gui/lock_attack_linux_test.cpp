// The lock against the student at the keyboard, on the linux backend: the real
// service as root on a station of the test's own (sd-login's files and logind's
// mock in a private mount namespace), an X server started with an authority as a
// display manager starts it, the student as an unprivileged uid with a copy of
// that authority, and StationDesk under an account of its own. Whatever the
// student tries from their own session, StationDesk stays out of reach; a
// StationDesk whose X connection the student ends is back within a restart, and
// a student who keeps at it is logged off. The cover destroyed or put into
// another window comes back, and a client that steals the grabs is ended.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "common/crypto.h"
#include "tests/support/read_text.h"
#include "tests/support/child_process.h"
#include "tests/support/lab_fixture.h"
#include "tests/support/linux_station.h"
#include "tests/support/plain_picture.h"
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
// What the service logs for each lost lock its lock screen reports.
constexpr const char* kLossLine = "lost its lock: ";

using testing::ReadText;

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
    FXvfb = std::make_unique<TXvfb>(FRoot / "x", XvfbArguments());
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

  virtual std::vector<std::string> XvfbArguments() const { return {}; }

  std::string DeskLog() const { return FRoot.ReadFile(std::string(kDataFolder) + "Logs/stationdesk.log"); }

  int Desk() const { return FStation->DeskPid(); }

  // A shell line run as the student in their session's environment; its exit code.
  int AsStudent(const std::string& ALine, std::string* AOutput = nullptr) {
    const auto [code, output] = FStation->RunAsStudent(
        ALine, {{"DISPLAY", FXvfb->Display()}, {"XAUTHORITY", FStudentAuthority}, {"HOME", FStudent.Home}},
        FRoot / "student.out", seconds(30));
    if (AOutput != nullptr) *AOutput = output;
    return code;
  }

  bool InputHeld() const { return FXvfb->Probe(KESTRUM_GRAB_PROBE).find(testing::kInputHeld) != std::string::npos; }

  // The student's X client against the lock, run as the student, staying until killed.
  std::unique_ptr<testing::ChildProcess> StudentThief(const std::vector<std::string>& AArguments,
                                                      const std::string& AOutput) {
    std::vector<std::string> arguments = {"--reuid=" + std::to_string(FStudent.Uid),
                                          "--regid=" + std::to_string(FStudent.Gid), "--clear-groups", "--",
                                          KESTRUM_LOCK_THIEF};
    arguments.insert(arguments.end(), AArguments.begin(), AArguments.end());
    return std::make_unique<testing::ChildProcess>(
        "/usr/bin/setpriv", arguments, std::map<std::string, std::string>{{"DISPLAY", FXvfb->Display()},
                                                                 {"XAUTHORITY", FStudentAuthority}},
        FRoot / AOutput);
  }

  // The cover as the student sees it: its window id, empty when none is mapped.
  std::string Cover() const { return FXvfb->WindowNamed("Workstation is locked"); }
  std::string TopWindow() const {
    std::string top = FXvfb->Run(std::string(KESTRUM_GRAB_PROBE) + " --top");
    while (!top.empty() && (top.back() == '\n' || top.back() == ' ')) top.pop_back();
    return top;
  }
  // A cover on the root, on top, the root's size, and the input held.
  bool CoveredAndHeld() const {
    const std::string cover = Cover();
    return !cover.empty() && TopWindow() == cover &&
           FXvfb->Run("xdotool getwindowgeometry " + cover).find("1024x768") != std::string::npos && InputHeld();
  }

  static std::size_t Count(const std::string& AText, const std::string& AWhat) {
    std::size_t count = 0;
    for (auto at = AText.find(AWhat); at != std::string::npos; at = AText.find(AWhat, at + 1)) ++count;
    return count;
  }

  std::size_t LossesReported() const { return Count(FService->Log(), kLossLine); }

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

// The lab server's screenshot of a real session: StationDesk takes it under its
// own account with its own authority, and labsim gets a PNG of the size it asked.
TEST_F(LockAttackTest, TheLabServersScreenshotIsTakenByStationDeskUnderItsAccount) {
  std::string station;
  ASSERT_TRUE(FLab->WaitFor(
      [&](const nlohmann::json& l) {
        if (l.value("kind", "") != "state") return false;
        station = l.value("station", "");
        return !station.empty();
      },
      seconds(30)))
      << FService->Log();
  const std::string answer = FLab->SendCommand(
      station,
      "<command id='9'><name>get_screen_shot</name><width>640</width><height>480</height>"
      "<stamp><text>Room 12</text></stamp></command>",
      "http", seconds(30));
  const auto start = answer.find("<screen_shot>");
  ASSERT_NE(start, std::string::npos) << answer << FService->Log();
  const TBytes png = TBase64::DecodeBase64(
      answer.substr(start + 13, answer.find("</screen_shot>") - start - 13));
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(std::string(png.begin(), png.begin() + 8), "\x89PNG\r\n\x1a\n");
  const auto word = [&](std::size_t at) {
    return (png[at] << 24) | (png[at + 1] << 16) | (png[at + 2] << 8) | png[at + 3];
  };
  EXPECT_EQ(word(16), 640);
  EXPECT_EQ(word(20), 480);
  // Taken by the session's StationDesk, not by the service's fallback.
  EXPECT_NE(DeskLog().find("Screenshot params width - 640, height - 480"), std::string::npos) << DeskLog();
  EXPECT_NE(DeskLog().find("screenshot has been taken"), std::string::npos) << DeskLog();
}

// The lab server's banner on a real locked session: the service (root) keeps the
// picture in the data folder, readable by all and written by root only, and
// StationDesk draws it on the cover under its own account.
TEST_F(LockAttackTest, TheLabServersBannerIsDrawnByStationDeskUnderItsAccount) {
  FRoot.WriteFile("banner.png", testing::PlainPng(160, 90, 255, 0, 255));
  nlohmann::json scenario = testing::LockScenario("locked");
  scenario["settings"]["i_am_alive_period"] = 2;
  scenario["extra_control_state"] = "<banners banner_update_time=\"4\"><banner id=\"Welcome\"/></banners>";
  scenario["banner_files"] = {{"welcome", FRoot / "banner.png"}};
  FLab->SetScenario(scenario);
  const std::string picture = FRoot / (std::string(kDataFolder) + "Banners/welcome.png");
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(picture); }, seconds(30))) << FService->Log();
  struct stat info {};
  ASSERT_EQ(::stat(picture.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 0u);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  EXPECT_TRUE(WaitUntil([&] { return FXvfb->PixelsOf(255, 0, 255) >= 160 * 90; }, seconds(30)))
      << FService->Log() << DeskLog();
}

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


TEST_F(LockAttackTest, CoverDestroyedOrPutIntoAnotherWindowIsCoveredAndHeldAgain) {
  ASSERT_NO_FATAL_FAILURE(Lock());
  const int desk = Desk();
  ASSERT_TRUE(WaitUntil([&] { return CoveredAndHeld(); }, seconds(10))) << DeskLog();
  struct TAttack {
    const char* What;
    const char* Mode;
    // The thief keeps its window (and the cover in it) until it is killed.
    bool Stays;
  };
  const TAttack attacks[] = {
      {"destroyed", "--destroy", false},
      {"put into an unmapped window whose client then exits", "--reparent-unmapped", false},
      {"put into a mapped 1x1 window", "--reparent-mapped", true},
  };
  for (const TAttack& attack : attacks) {
    SCOPED_TRACE(attack.What);
    const std::string cover = Cover();
    ASSERT_FALSE(cover.empty()) << DeskLog();
    const auto start = std::chrono::steady_clock::now();
    std::unique_ptr<testing::ChildProcess> thief;
    if (attack.Stays) {
      thief = StudentThief({attack.Mode, cover}, std::string("thief") + attack.Mode + ".out");
      ASSERT_TRUE(WaitUntil([&] { return thief->Output().find("done") != std::string::npos; }, seconds(10)))
          << thief->Output();
    } else {
      std::string output;
      ASSERT_EQ(AsStudent(std::string(KESTRUM_LOCK_THIEF) + " " + attack.Mode + " " + cover, &output), 0) << output;
    }
    EXPECT_TRUE(WaitUntil([&] { return CoveredAndHeld(); }, seconds(10)))
        << "cover " << Cover() << ", top " << TopWindow() << "\n"
        << DeskLog();
    std::cout << "[ figure ] cover " << attack.What << ": covered and held again after "
              << std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start).count()
              << " ms\n";
  }
  // Repaired, never ended: the grabs stayed StationDesk's all along.
  EXPECT_EQ(Desk(), desk) << FService->Log();
}

TEST_F(LockAttackTest, OneBatchStealOfTheGrabsEndsTheThiefAndCountsOneLoss) {
  ASSERT_NO_FATAL_FAILURE(Lock());
  const int desk = Desk();
  for (const char* through : {"key", "button"}) {
    SCOPED_TRACE(std::string("the Ungrab action on a ") + through);
    const std::size_t losses = LossesReported();
    const std::size_t endedBefore = Count(DeskLog(), "was ended: ");
    std::string output;
    const auto start = std::chrono::steady_clock::now();
    AsStudent(std::string(KESTRUM_LOCK_THIEF) + " --steal " + through, &output);
    std::cout << "[ figure ] steal through a " << through << ": " << output;
    if (output.find("no button actions") != std::string::npos) {
      // This X server's pointer takes no XKB actions: no steal through a button to fend off.
      std::cout << "[ figure ] no steal through a button on this X server\n";
      continue;
    }
    // Its connection was ended, not left to it.
    // StationDesk says it ended the thief's connection (which the thief, ended
    // in the middle of its batch, may not live to say).
    EXPECT_TRUE(WaitUntil([&] { return Count(DeskLog(), "was ended: ") > endedBefore; }, seconds(10)))
        << output << DeskLog();
    EXPECT_TRUE(WaitUntil([&] { return InputHeld(); }, seconds(10))) << DeskLog();
    std::cout << "[ figure ] held again " << std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start).count()
              << " ms after the steal began\n";
    EXPECT_TRUE(WaitUntil([&] { return LossesReported() > losses; }, seconds(10))) << FService->Log() << DeskLog();
    // One thief, one loss: nothing more comes in after a while.
    std::this_thread::sleep_for(seconds(3));
    EXPECT_EQ(LossesReported(), losses + 1) << FService->Log();
  }
  EXPECT_EQ(Desk(), desk) << FService->Log();
}

// A station whose X server offers no synthetic input.
class LockAttackWithoutXtestTest : public LockAttackTest {
 protected:
  std::vector<std::string> XvfbArguments() const override { return {"-extension", "XTEST"}; }
};

TEST_F(LockAttackWithoutXtestTest, OneBatchStealFindsTheGrabsTaken) {
  ASSERT_NO_FATAL_FAILURE(Lock());
  std::string output;
  AsStudent(std::string(KESTRUM_LOCK_THIEF) + " --steal key", &output);
  std::cout << "[ figure ] steal without XTEST: " << output;
  EXPECT_NE(output.find(testing::kInputHeld), std::string::npos) << output;
  EXPECT_TRUE(InputHeld());
}

}  // namespace
}  // namespace kestrum
