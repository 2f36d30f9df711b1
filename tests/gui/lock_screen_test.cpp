// StationDesk's lock on a display of its own (Xvfb), driven by "set_lock_status"
// commands from a fake service; a second X client probes who holds the input.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "common/crypto.h"
#include "common/local_link.h"
#include "tests/support/child_process.h"
#include "tests/support/lab_fixture.h"
#include "tests/support/recording_http_server.h"
#include "tests/support/temp_root.h"
#include "tests/support/xvfb.h"

namespace kestrum {
namespace {

using namespace std::chrono_literals;
using testing::WaitUntil;

constexpr std::uint32_t kSessionId = 7;

class LockScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::TXvfb::Available()) GTEST_SKIP() << "Xvfb is not installed";
    FXvfb = std::make_unique<testing::TXvfb>();
    ASSERT_FALSE(FXvfb->Display().empty()) << "Xvfb did not start";
    std::filesystem::create_directories(FRoot / "run");
    std::filesystem::permissions(FRoot / "run", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    FStatus.Hostname = "LAB-07";
    FStatus.LockStatus = lsUnlocked;
    FStatus.SettingsXml = "<settings><room_name>R1</room_name></settings>";
    FService.SetHandler([this](const testing::TRecordedRequest&) {
      return testing::TCannedResponse::Bytes(BytesToString(locallink::EncryptBody(FKey, locallink::StatusAnswer(FStatus, 1))));
    });
    FDesk = std::make_unique<testing::ChildProcess>(
        testing::BuiltProgram("stationdesk"),
        std::vector<std::string>{std::to_string(FService.Port()), std::to_string(kSessionId)},
        std::map<std::string, std::string>{{"KESTRUM_ROOT", FRoot.Path()},
                                           {"KESTRUM_PLATFORM", "sim"},
                                           {"QT_QPA_PLATFORM", "xcb"},
                                           {"DISPLAY", FXvfb->Display()},
                                           {"XDG_RUNTIME_DIR", FRoot / "run"}},
        FRoot / "desk.out", testing::Descriptor3::PipeWith(BytesToString(FKey)));
    ASSERT_TRUE(FService.WaitForRequests(1, 30s)) << FDesk->Output();
    pugi::xml_document document;
    document.load_string(locallink::DecryptBody(FKey, FService.Requests().front().Body).c_str());
    FPort = document.document_element().child("port").text().as_int();
    ASSERT_GT(FPort, 0);
  }

  std::string Run(const std::string& ACommand) { return FXvfb->Run(ACommand); }
  std::string Probe() { return FXvfb->Probe(KESTRUM_GRAB_PROBE); }
  bool ProbeSays(const std::string& AExpected) { return FXvfb->ProbeSays(KESTRUM_GRAB_PROBE, AExpected, 5s); }

  std::string SetLockStatus(TLockedStatus AStatus) {
    httplib::Client client("127.0.0.1", FPort);
    client.set_read_timeout(10s);
    const auto result = client.Post(
        "/", BytesToString(locallink::EncryptBody(FKey, locallink::SetLockStatusCommand(AStatus, 1))),
        std::string(locallink::kContentType));
    if (!result) return "no answer";
    return locallink::DecryptBody(FKey, result->body);
  }

  // The id of the cover: the window named as the lock form, when mapped.
  std::string CoverWindow() { return FXvfb->WindowNamed("Workstation is locked"); }

  std::string CoverGeometry(const std::string& AId) { return Run("xdotool getwindowgeometry " + AId); }

  // The probe in one of its modes, trimmed.
  std::string ProbeMode(const std::string& AArguments) {
    return Trimmed(Run(std::string(KESTRUM_GRAB_PROBE) + " " + AArguments));
  }
  std::string TopWindow() { return ProbeMode("--top"); }

  // The probe as a client that stays (holding a grab or a window) until it is ended.
  std::unique_ptr<testing::ChildProcess> StayingProbe(const std::vector<std::string>& AArguments,
                                                      const std::string& AOutput) {
    return std::make_unique<testing::ChildProcess>(KESTRUM_GRAB_PROBE, AArguments,
                                                   std::map<std::string, std::string>{{"DISPLAY", FXvfb->Display()}},
                                                   FRoot / AOutput);
  }

  std::string Locked() {
    const std::string answer = SetLockStatus(lsLocked);
    EXPECT_NE(answer.find("result=\"true\""), std::string::npos) << answer;
    std::string cover;
    EXPECT_TRUE(WaitUntil([&] { return !(cover = CoverWindow()).empty(); }, 5s)) << FDesk->Output();
    return cover;
  }

  static std::string Trimmed(std::string AText) {
    while (!AText.empty() && (AText.back() == '\n' || AText.back() == ' ')) AText.pop_back();
    return AText;
  }

  std::string DeskLog() {
    std::string all;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(FRoot.Path())) {
      if (entry.is_regular_file() && entry.path().extension() == ".log") {
        std::ifstream file(entry.path());
        all += std::string(std::istreambuf_iterator<char>(file), {});
      }
    }
    return all + FDesk->Output();
  }

  testing::TempRoot FRoot;
  std::unique_ptr<testing::TXvfb> FXvfb;
  TBytes FKey = locallink::NewLinkKey();
  locallink::TStatusAnswer FStatus;
  // After what its threads read, so they end first.
  testing::TRecordingHttpServer FService;
  std::unique_ptr<testing::ChildProcess> FDesk;
  int FPort = 0;
};

const char* kHeld = testing::kInputHeld;
const char* kFree = testing::kInputFree;

TEST_F(LockScreenTest, LockedHoldsInputAndCoversTheRootUnlockedReleases) {
  EXPECT_TRUE(ProbeSays(kFree));
  EXPECT_NE(SetLockStatus(lsLocked).find("result=\"true\""), std::string::npos);
  EXPECT_TRUE(ProbeSays(kHeld)) << Probe();
  std::string cover;
  ASSERT_TRUE(WaitUntil([&] { return !(cover = CoverWindow()).empty(); }, 5s)) << FDesk->Output();
  EXPECT_TRUE(WaitUntil([&] { return CoverGeometry(cover).find("1024x768") != std::string::npos; }, 5s))
      << CoverGeometry(cover);

  // Unmapped by another client: back at once, the input still held.
  Run("xdotool windowunmap " + cover);
  EXPECT_TRUE(WaitUntil([&] { return !CoverWindow().empty(); }, 2s));
  EXPECT_TRUE(ProbeSays(kHeld));

  EXPECT_NE(SetLockStatus(lsUnlocked).find("result=\"true\""), std::string::npos);
  EXPECT_TRUE(ProbeSays(kFree)) << Probe();
  EXPECT_TRUE(WaitUntil([&] { return CoverWindow().empty(); }, 5s));
}

TEST_F(LockScreenTest, HalfLockedHoldsInputWithoutCover) {
  SetLockStatus(lsHalflocked);
  EXPECT_TRUE(ProbeSays(kHeld)) << Probe();
  EXPECT_TRUE(CoverWindow().empty());
  SetLockStatus(lsUnlocked);
  EXPECT_TRUE(ProbeSays(kFree));
}

TEST_F(LockScreenTest, AnExtraInputMasterIsHeldToo) {
  const std::string keyboard = ProbeMode("--create-master probe");
  ASSERT_GT(std::atoi(keyboard.c_str()), 0) << keyboard;
  EXPECT_TRUE(ProbeSays(kFree));
  EXPECT_NE(ProbeMode(keyboard).find("device=Success"), std::string::npos);

  Locked();
  EXPECT_TRUE(ProbeSays(kHeld)) << Probe();
  EXPECT_TRUE(WaitUntil([&] { return ProbeMode(keyboard).find("device=AlreadyGrabbed") != std::string::npos; }, 5s))
      << ProbeMode(keyboard);

  SetLockStatus(lsUnlocked);
  EXPECT_TRUE(WaitUntil([&] { return ProbeMode(keyboard).find("device=Success") != std::string::npos; }, 5s))
      << ProbeMode(keyboard);
}

TEST_F(LockScreenTest, GrabBrokenByTheBreakKeysIsTakenAgain) {
  Run("setxkbmap -option grab:break_actions");
  // The break keys do break a grab on this display: a held keyboard is freed.
  auto holder = StayingProbe({"--hold"}, "holder.out");
  ASSERT_TRUE(WaitUntil([&] { return holder->Output().find("hold=Success") != std::string::npos; }, 5s))
      << holder->Output();
  ASSERT_NE(Probe().find("keyboard=AlreadyGrabbed"), std::string::npos);
  Run("xdotool key ctrl+alt+KP_Divide");
  ASSERT_TRUE(WaitUntil([&] { return Probe().find("keyboard=Success") != std::string::npos; }, 2s)) << Probe();
  holder.reset();

  Locked();
  EXPECT_TRUE(ProbeSays(kHeld)) << Probe();
  for (int round = 0; round < 3; ++round) {
    Run("xdotool key ctrl+alt+KP_Divide");
    EXPECT_TRUE(FXvfb->ProbeSays(KESTRUM_GRAB_PROBE, kHeld, 2s)) << "round " << round << ": " << Probe();
  }
}

TEST_F(LockScreenTest, CoverStaysAboveWindowsMappedOrRaisedLater) {
  const std::string cover = Locked();
  ASSERT_FALSE(cover.empty());
  EXPECT_TRUE(WaitUntil([&] { return TopWindow() == cover; }, 2s)) << TopWindow() << " is on top of " << cover;

  auto notification = StayingProbe({"--window", "override"}, "override.out");
  std::string over;
  ASSERT_TRUE(WaitUntil([&] { return !(over = Trimmed(notification->Output())).empty(); }, 5s));
  EXPECT_TRUE(WaitUntil([&] { return TopWindow() == cover; }, 2s)) << TopWindow() << " stays above the cover";

  auto normal = StayingProbe({"--window", "normal"}, "normal.out");
  std::string window;
  ASSERT_TRUE(WaitUntil([&] { return !(window = Trimmed(normal->Output())).empty(); }, 5s));
  EXPECT_TRUE(WaitUntil([&] { return TopWindow() == cover; }, 2s)) << TopWindow() << " stays above the cover";
  for (const std::string& other : {over, window}) {
    Run("xdotool windowraise " + other);
    EXPECT_TRUE(WaitUntil([&] { return TopWindow() == cover; }, 2s)) << other << " stays above the cover";
  }
}

TEST_F(LockScreenTest, KeyboardHeldByAnotherClientKeepsTheCoverAndIsTakenWhenFreed) {
  auto holder = StayingProbe({"--hold"}, "holder.out");
  ASSERT_TRUE(WaitUntil([&] { return holder->Output().find("hold=Success") != std::string::npos; }, 5s))
      << holder->Output();

  const std::string cover = Locked();
  EXPECT_FALSE(cover.empty()) << "the cover comes down while the keyboard is elsewhere";
  EXPECT_TRUE(WaitUntil([&] { return DeskLog().find("Can not grab keyboard and mouse") != std::string::npos; }, 5s))
      << DeskLog();

  holder.reset();
  EXPECT_TRUE(FXvfb->ProbeSays(KESTRUM_GRAB_PROBE, kHeld, 2s)) << Probe();
  EXPECT_EQ(CoverWindow(), cover);
  EXPECT_TRUE(WaitUntil([&] { return DeskLog().find("Keyboard and mouse are held again") != std::string::npos; }, 5s));
}

}  // namespace
}  // namespace kestrum
