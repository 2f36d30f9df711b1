// The lock fails closed, on the linux backend (the real service as root on a
// station of the test's own, as in the lock-attack tests): a full data folder
// does not keep StationDesk from coming back after its X connection is ended,
// a locked session whose StationDesk cannot start at all is logged off, and one
// that waits for its display is left alone.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "tests/support/read_text.h"
#include "tests/support/child_process.h"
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

using testing::ReadText;

class LockFailClosedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = TLinuxStation::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    if (!TXvfb::Available()) GTEST_SKIP() << "Xvfb is not installed";
    FStation = std::make_unique<TLinuxStation>();
    FStudent = FStation->Student();
    // The temporary root is opened for reading and traversal by others, so the student's commands
    // can reach the paths below it, such as the data folder they fill and the student.out file
    // that RunAsStudent is given.
    ASSERT_EQ(::chmod(FRoot.Path().c_str(), 0755), 0);
    std::filesystem::create_directories(FRoot / "x");
    FXvfb = std::make_unique<TXvfb>(FRoot / "x");
    ASSERT_FALSE(FXvfb->Display().empty());
    // The authority file lives in the student's runtime folder and is owned by the student, so the
    // student's X clients (dd's shell, xkill, xdotool) can connect to the display.
    FStudentAuthority = "/run/user/" + std::to_string(FStudent.Uid) + "/Xauthority";
    FXvfb->WriteClientAuthority(FStudentAuthority, FStudent.Uid, FStudent.Gid);
  }

  void TearDown() override {
    // The service goes first, so that nothing still uses a mounted path while it is taken down.
    FService.reset();
    // Mounts are undone newest first; MNT_DETACH detaches even a mount that is still busy.
    for (auto it = FMounts.rbegin(); it != FMounts.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  }

  // The service, the lab server saying ALock, the student's session on ADisplay.
  void Start(const std::string& ALock, const std::string& ADisplay) {
    // Session "7" is the id that the later checks look for, both in the logoff call and in
    // run/kestrum-guard/desk/7.
    FStation->AddSession(TLinuxStation::DisplaySession("7", FStudent, ADisplay));
    FLab = std::make_unique<LabServer>(FRoot, kPassword, testing::LockScenario(ALock));
    FService = std::make_unique<Station>(FRoot, FLab->GuardContextUrl(), kPassword, "{}",
                                         FStation->ServiceEnvironment(),
                                         "\"StationType\"=\"regular\"\n\"StationDeskAccount\"=\"" +
                                             FStation->Desk().Name + "\"\n");
  }

  void Mount(const std::string& ASource, const std::string& ATarget, const char* AType, unsigned long AFlags,
             const char* AData) {
    // A failed ASSERT here only leaves this helper, which is why callers wrap Mount in
    // ASSERT_NO_FATAL_FAILURE. Only mounts that succeeded are recorded for TearDown.
    ASSERT_EQ(::mount(ASource.c_str(), ATarget.c_str(), AType, AFlags, AData), 0) << ATarget;
    FMounts.push_back(ATarget);
  }

  std::string DeskLog() const { return FRoot.ReadFile(std::string(kDataFolder) + "Logs/stationdesk.log"); }

  int Desk() const { return FStation->DeskPid(); }

  int AsStudent(const std::string& ALine, std::string* AOutput = nullptr) {
    // The command runs as the student, with the test's display and the student's authority, and
    // may take up to 60 s. Its exit code is returned and its output is optional.
    const auto [code, output] = FStation->RunAsStudent(
        ALine, {{"DISPLAY", FXvfb->Display()}, {"XAUTHORITY", FStudentAuthority}, {"HOME", FStudent.Home}},
        FRoot / "student.out", seconds(60));
    if (AOutput != nullptr) *AOutput = output;
    return code;
  }

  // Input counts as held when the grab probe's report contains kInputHeld.
  bool InputHeld() const { return FXvfb->Probe(KESTRUM_GRAB_PROBE).find(testing::kInputHeld) != std::string::npos; }

  std::vector<std::vector<std::string>> Terminations() {
    // Each entry holds the arguments of one TerminateSession call recorded on logind's manager
    // object.
    return FStation->Logind().MethodCalls(kManagerPath, "TerminateSession");
  }

  TempRoot FRoot;
  std::unique_ptr<TLinuxStation> FStation;
  TLinuxStation::TUser FStudent;
  std::unique_ptr<TXvfb> FXvfb;
  std::string FStudentAuthority;
  std::unique_ptr<LabServer> FLab;
  std::unique_ptr<Station> FService;
  std::vector<std::string> FMounts;
};

TEST_F(LockFailClosedTest, AFullDataFolderDoesNotKeepTheLockScreenAway) {
  // The data folder on a small disk of its own, with a folder the student may fill.
  const std::string data = FRoot / kDataFolder;
  std::filesystem::create_directories(data);
  // An 8 MB tmpfs can be filled quickly by one dd run.
  ASSERT_NO_FATAL_FAILURE(Mount("tmpfs", data, "tmpfs", 0, "size=8m,mode=0755"));
  std::filesystem::create_directories(data + "Logs");
  std::filesystem::create_directories(data + "student");
  // The student gets a folder of their own on the same small disk, so a student can exhaust the
  // space that the desk log needs.
  ASSERT_EQ(::chown((data + "student").c_str(), FStudent.Uid, FStudent.Gid), 0);
  ASSERT_NO_FATAL_FAILURE(Start("locked", FXvfb->Display()));
  ASSERT_TRUE(WaitUntil([&] { return Desk() > 0 && InputHeld(); }, seconds(40))) << FService->Log() << DeskLog();

  std::string output;
  // dd's exit code is ignored, since it fails once the disk is full; the "No space left" message
  // proves the disk was filled.
  AsStudent("dd if=/dev/zero of=\"" + data + "student/fill\" bs=64k 2>&1", &output);
  ASSERT_NE(output.find("No space left"), std::string::npos) << output;
  const int desk = Desk();
  // xkill ends the X connection of the first window that the desk's pid owns. An exit code of 0
  // means a window was found and killed.
  ASSERT_EQ(AsStudent("xkill -id $(xdotool search --pid " + std::to_string(desk) + " | head -1)", &output), 0)
      << output;
  const auto killed = std::chrono::steady_clock::now();
  // A different pid shows that StationDesk was restarted, not just kept alive.
  ASSERT_TRUE(WaitUntil([&] { return Desk() != desk; }, seconds(20))) << FService->Log();
  ASSERT_TRUE(WaitUntil([&] { return Desk() > 0 && InputHeld(); }, seconds(30))) << FService->Log();
  std::cout << "[ figure ] with a full data folder the screen was open "
            << std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - killed).count()
            << " ms after the kill\n";
  // One restart: the one that came back holds, and stays.
  const int back = Desk();
  // The pid must stay the same for 3 s, so the restarted desk is not caught in a restart loop.
  std::this_thread::sleep_for(seconds(3));
  EXPECT_EQ(Desk(), back) << FService->Log();
  EXPECT_TRUE(InputHeld());
  EXPECT_TRUE(Terminations().empty()) << FService->Log();
  EXPECT_TRUE(std::filesystem::is_directory(FRoot / "run/kestrum-guard/desk/7"));
}

TEST_F(LockFailClosedTest, ALockedSessionWhoseLockScreenCannotStartIsLoggedOff) {
  // The lock screen's account is gone from this station's passwd.
  std::string passwd = ReadText("/etc/passwd");
  std::string kept;
  std::istringstream lines(passwd);
  for (std::string line; std::getline(lines, line);) {
    // rfind with position 0 is a prefix test, so only the line that begins with the desk account's
    // name is dropped.
    if (line.rfind(FStation->Desk().Name + ":", 0) != 0) kept += line + "\n";
  }
  FRoot.WriteFile("passwd", kept);
  // World-readable, so that processes other than root can still read the bind-mounted passwd.
  ASSERT_EQ(::chmod((FRoot / "passwd").c_str(), 0644), 0);
  ASSERT_NO_FATAL_FAILURE(Mount(FRoot / "passwd", "/etc/passwd", nullptr, MS_BIND, nullptr));
  ASSERT_NO_FATAL_FAILURE(Start("locked", FXvfb->Display()));
  ASSERT_TRUE(FService->WaitForLog("there is no account " + FStation->Desk().Name, seconds(40))) << FService->Log();
  const auto failed = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto calls = Terminations();
        // Exactly one call, for session 7. A second call or another session fails the wait.
        return calls.size() == 1 && calls.front() == std::vector<std::string>{"7"};
      },
      seconds(15)))
      << FService->Log();
  std::cout << "[ figure ] logged off "
            << std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - failed).count()
            << " ms after the first failed start\n";
  // The message names the 10 s grace period.
  EXPECT_TRUE(FService->WaitForLog("No lock screen has held the lock of session 7 for 10 s", seconds(1)))
      << FService->Log();
  // Said once.
  std::this_thread::sleep_for(seconds(3));
  const std::string log = FService->Log();
  // The message was already found once above, so equal first and last positions mean it appears
  // exactly once.
  EXPECT_EQ(log.find("No lock screen has held the lock of session 7"),
            log.rfind("No lock screen has held the lock of session 7"))
      << log;
  EXPECT_EQ(Terminations().size(), 1u);
}

TEST_F(LockFailClosedTest, ALockedSessionWaitingForItsDisplayIsLeftAlone) {
  // The session names a display whose X server is not there (yet).
  ASSERT_NO_FATAL_FAILURE(Start("locked", ":" + std::to_string(700 + (::getpid() % 200))));
  ASSERT_TRUE(FService->WaitForLog("waits for its display", seconds(40))) << FService->Log();
  // 15 s is longer than the 10 s grace period after which a lock with no screen is logged off.
  std::this_thread::sleep_for(seconds(15));
  EXPECT_TRUE(Terminations().empty()) << FService->Log();
  // Not even the warning that comes before a logoff may appear.
  EXPECT_EQ(FService->Log().find("No lock screen has held"), std::string::npos) << FService->Log();
}

}  // namespace
}  // namespace kestrum
