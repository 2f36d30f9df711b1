// StationDesk's lock on a display of its own (Xvfb), driven by "set_lock_status"
// commands from a fake service; a second X client probes who holds the input.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

#include "common/crypto.h"
#include "common/local_link.h"
#include "tests/support/child_process.h"
#include "tests/support/desk_display.h"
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
    FStatus.Hostname = "LAB-07";
    FStatus.LockStatus = lsUnlocked;
    FStatus.SettingsXml = "<settings><room_name>R1</room_name></settings>";
    FService.SetHandler([this](const testing::TRecordedRequest&) {
      return testing::TCannedResponse::Bytes(BytesToString(locallink::EncryptBody(FKey, locallink::StatusAnswer(FStatus, 1))));
    });
    StartDesk();
  }

  // A StationDesk that has asked the service for its state, with its command port.
  void StartDesk() {
    const std::size_t asked = FService.Requests().size();
    FDesk = std::make_unique<testing::ChildProcess>(
        testing::BuiltProgram("stationdesk"),
        std::vector<std::string>{std::to_string(FService.Port()), std::to_string(kSessionId)},
        testing::DeskEnvironment(FRoot, FXvfb->Display()),
        FRoot / ("desk" + std::to_string(asked) + ".out"), testing::Descriptor3::PipeWith(BytesToString(FKey)));
    ASSERT_TRUE(FService.WaitForRequests(asked + 1, 30s)) << FDesk->Output();
    pugi::xml_document document;
    document.load_string(locallink::DecryptBody(FKey, FService.Requests().back().Body).c_str());
    FPort = document.document_element().child("port").text().as_int();
    ASSERT_GT(FPort, 0);
  }

  std::string Run(const std::string& ACommand) { return FXvfb->Run(ACommand); }
  std::string Probe() { return FXvfb->Probe(KESTRUM_GRAB_PROBE); }
  bool ProbeSays(const std::string& AExpected) { return FXvfb->ProbeSays(KESTRUM_GRAB_PROBE, AExpected, 5s); }

  // A command to StationDesk's command server under the session's key; its answer, decrypted.
  std::string Send(const std::string& ACommand) {
    httplib::Client client("127.0.0.1", FPort);
    client.set_read_timeout(10s);
    const auto result = client.Post("/", BytesToString(locallink::SealCommand(FKey, ++FCounter, ACommand)),
                                    std::string(locallink::kContentType));
    if (!result) return "no answer";
    return locallink::DecryptBody(FKey, result->body);
  }

  std::string SetLockStatus(TLockedStatus AStatus) { return Send(locallink::SetLockStatusCommand(AStatus, 1)); }

  // The id of the cover: the window named as the lock form, when mapped.
  std::string CoverWindow() { return FXvfb->WindowNamed("Workstation is locked"); }

  std::string CoverGeometry(const std::string& AId) { return Run("xdotool getwindowgeometry " + AId); }

  // The probe in one of its modes, trimmed.
  std::string ProbeMode(const std::string& AArguments) {
    return Trimmed(Run(std::string(KESTRUM_GRAB_PROBE) + " " + AArguments));
  }
  std::string TopWindow() { return ProbeMode("--top"); }
  // The grab-breaking actions of every keyboard's map, read through XKB: a line
  // "<id>: <action>@<key>/<index> ..." for each keyboard.
  std::string BreakActions() { return ProbeMode("--break-actions"); }
  // Keyboards listed, none with a break action.
  static bool NoBreakAction(const std::string& AListing) {
    return AListing.find(':') != std::string::npos && AListing.find("Ungrab@") == std::string::npos &&
           AListing.find("ClsGrb@") == std::string::npos;
  }
  // Loads the display's keyboard map again, with no option or the one given.
  void SetOptions(const std::string& AOption) {
    Run("setxkbmap -option ''" + (AOption.empty() ? std::string() : " -option " + AOption));
  }
  static std::size_t Occurrences(const std::string& AText, const std::string& APart) {
    std::size_t count = 0;
    for (auto at = AText.find(APart); at != std::string::npos; at = AText.find(APart, at + 1)) ++count;
    return count;
  }
  // Every keyboard listed has both break actions.
  static bool EveryKeyboardCanBreak(const std::string& AListing) {
    std::istringstream lines(AListing);
    int keyboards = 0;
    for (std::string line; std::getline(lines, line); ++keyboards) {
      if (line.find("Ungrab@") == std::string::npos || line.find("ClsGrb@") == std::string::npos) return false;
    }
    return keyboards > 0;
  }

  // The probe as a client that stays (holding a grab or a window) until it is ended.
  std::unique_ptr<testing::ChildProcess> StayingProbe(const std::vector<std::string>& AArguments,
                                                      const std::string& AOutput) {
    return std::make_unique<testing::ChildProcess>(KESTRUM_GRAB_PROBE, AArguments,
                                                   std::map<std::string, std::string>{{"DISPLAY", FXvfb->Display()}},
                                                   FRoot / AOutput);
  }

  // AHolds: whether the answer must say the lock holds (grabs and cover).
  std::string Locked(bool AHolds = true) {
    const std::string answer = SetLockStatus(lsLocked);
    EXPECT_NE(answer.find(AHolds ? "result=\"true\"" : "result=\"false\""), std::string::npos) << answer;
    std::string cover;
    EXPECT_TRUE(WaitUntil([&] { return !(cover = CoverWindow()).empty(); }, 5s)) << FDesk->Output();
    return cover;
  }

  static std::string Trimmed(std::string AText) {
    while (!AText.empty() && (AText.back() == '\n' || AText.back() == ' ')) AText.pop_back();
    return AText;
  }

  std::string DeskLog() { return testing::LogsBelow(FRoot.Path()) + FDesk->Output(); }

  testing::TempRoot FRoot;
  std::unique_ptr<testing::TXvfb> FXvfb;
  TBytes FKey = locallink::NewLinkKey();
  std::uint64_t FCounter = 0;  // of the commands sent, as the service counts
  locallink::TStatusAnswer FStatus;
  // After what its threads read, so they end first.
  testing::TRecordingHttpServer FService;
  std::unique_ptr<testing::ChildProcess> FDesk;
  int FPort = 0;
};

const char* kHeld = testing::kInputHeld;
const char* kFree = testing::kInputFree;
const char* kRemovedLine = "Grab-break actions removed from the keyboard map while locked";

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

TEST_F(LockScreenTest, BreakActionsLeaveEveryKeyboardMapWhileLockedAndComeBackExactlyAtUnlock) {
  SetOptions("grab:break_actions");
  const std::string before = BreakActions();
  ASSERT_TRUE(EveryKeyboardCanBreak(before)) << before;

  Locked();
  ASSERT_TRUE(ProbeSays(kHeld)) << Probe();
  // Taken out before the grab: once input is held, no keyboard's map has one.
  const std::string locked = BreakActions();
  EXPECT_TRUE(NoBreakAction(locked)) << locked;
  EXPECT_EQ(std::count(locked.begin(), locked.end(), '\n'), std::count(before.begin(), before.end(), '\n')) << locked;
  EXPECT_TRUE(WaitUntil([&] { return Occurrences(DeskLog(), kRemovedLine) > 0; }, 5s)) << DeskLog();

  SetLockStatus(lsUnlocked);
  EXPECT_TRUE(ProbeSays(kFree)) << Probe();
  EXPECT_TRUE(WaitUntil([&] { return BreakActions() == before; }, 5s)) << BreakActions() << "\nbefore the lock:\n"
                                                                       << before;
  EXPECT_NE(DeskLog().find("Grab-break actions restored to the keyboard map"), std::string::npos) << DeskLog();
}

// A client started before the lock loads a new map while input is held.
TEST_F(LockScreenTest, MapLoadedWhileLockedLosesItsBreakActionsAndStaysAsTheClientMadeIt) {
  struct TCase {
    const char* OptionBeforeLock;
    const char* OptionWhileLocked;
    bool BreakActionsAfterUnlock;
  };
  // The second: keys redefined while locked get no action of the earlier map back.
  const TCase cases[] = {{"", "grab:break_actions", true}, {"grab:break_actions", "", false}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string("from '") + c.OptionBeforeLock + "' to '" + c.OptionWhileLocked + "'");
    SetOptions(c.OptionBeforeLock);
    Locked();
    ASSERT_TRUE(ProbeSays(kHeld)) << Probe();
    ASSERT_TRUE(NoBreakAction(BreakActions())) << BreakActions();
    const std::size_t removals = Occurrences(DeskLog(), kRemovedLine);

    SetOptions(c.OptionWhileLocked);
    EXPECT_TRUE(WaitUntil([&] { return NoBreakAction(BreakActions()); }, 5s)) << BreakActions();
    if (c.BreakActionsAfterUnlock) {
      // Taken out by StationDesk, after the change (at the lock there was none).
      EXPECT_TRUE(WaitUntil([&] { return Occurrences(DeskLog(), kRemovedLine) > removals; }, 5s)) << DeskLog();
    }
    EXPECT_TRUE(ProbeSays(kHeld)) << Probe();

    SetLockStatus(lsUnlocked);
    EXPECT_TRUE(ProbeSays(kFree)) << Probe();
    if (c.BreakActionsAfterUnlock) {
      EXPECT_TRUE(WaitUntil([&] { return EveryKeyboardCanBreak(BreakActions()); }, 5s)) << BreakActions();
    } else {
      EXPECT_TRUE(NoBreakAction(BreakActions())) << BreakActions();
    }
  }
}

TEST_F(LockScreenTest, StationDeskKilledWhileLockedLeavesTheMapsCleanAndTheNextOneRestoresThem) {
  SetOptions("grab:break_actions");
  const std::string before = BreakActions();
  ASSERT_TRUE(EveryKeyboardCanBreak(before)) << before;
  // Another client stays, as in any session: with its last client gone, Xvfb would
  // start afresh, with the maps of a new server.
  auto other = StayingProbe({"--window", "normal"}, "other.out");
  ASSERT_TRUE(WaitUntil([&] { return !Trimmed(other->Output()).empty(); }, 5s));

  Locked();
  ASSERT_TRUE(ProbeSays(kHeld)) << Probe();
  FDesk->Signal(SIGKILL);
  ASSERT_TRUE(FDesk->Wait(10s).has_value());
  EXPECT_TRUE(ProbeSays(kFree)) << Probe();
  EXPECT_TRUE(NoBreakAction(BreakActions())) << BreakActions();

  StartDesk();  // the service's state: unlocked
  EXPECT_TRUE(WaitUntil([&] { return BreakActions() == before; }, 5s)) << BreakActions() << "\nbefore the lock:\n"
                                                                       << before;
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

  // The answer tells the service the lock does not hold yet.
  const std::string cover = Locked(false);
  EXPECT_FALSE(cover.empty()) << "the cover comes down while the keyboard is elsewhere";
  EXPECT_TRUE(WaitUntil([&] { return DeskLog().find("Can not grab keyboard and mouse") != std::string::npos; }, 5s))
      << DeskLog();

  holder.reset();
  EXPECT_TRUE(FXvfb->ProbeSays(KESTRUM_GRAB_PROBE, kHeld, 2s)) << Probe();
  EXPECT_EQ(CoverWindow(), cover);
  EXPECT_TRUE(WaitUntil([&] { return DeskLog().find("Keyboard and mouse are held again") != std::string::npos; }, 5s));
}

// Two messages on an unlocked station: the first on the cover, the second waiting;
// the button takes the first and puts the second on screen at once, Esc takes
// the second and the cover goes.
TEST_F(LockScreenTest, EmergencyMessagesFollowOneAnotherAndGoByTheButtonAndByEsc) {
  const char* kTrue = "result=\"true\"";
  EXPECT_NE(Send(locallink::SendMessageCommand("Leave the building by the east stairs.", "Fire alarm", 0, "m1"))
                .find(kTrue),
            std::string::npos);
  EXPECT_NE(Send(locallink::SendMessageCommand("The lab closes at noon today.", "Lab notice", 0, "m2")).find(kTrue),
            std::string::npos);

  std::string dialog;
  ASSERT_TRUE(WaitUntil([&] { return !(dialog = FXvfb->WindowNamed("Fire alarm")).empty(); }, 5s)) << DeskLog();
  EXPECT_TRUE(FXvfb->WindowNamed("Lab notice").empty()) << "the second message waits behind the first";
  const std::string cover = CoverWindow();
  ASSERT_FALSE(cover.empty());
  // On the cover, which is on top, and inside the lock's grabs.
  EXPECT_NE(Run("xwininfo -children -id " + cover).find("\"Fire alarm\""), std::string::npos)
      << Run("xwininfo -children -id " + cover);
  EXPECT_TRUE(WaitUntil([&] { return TopWindow() == cover; }, 2s)) << TopWindow();
  EXPECT_TRUE(ProbeSays(kHeld)) << Probe();

  const std::string button = FXvfb->WindowNamed("I Acknowledge");
  ASSERT_FALSE(button.empty()) << Run("xwininfo -tree -id " + cover);
  Run("xdotool mousemove --window " + button + " 96 12 click 1");
  EXPECT_TRUE(WaitUntil([&] { return FXvfb->WindowNamed("Lab notice") == dialog; }, 5s))
      << "the next message is not on the dialog: " << Run("xwininfo -children -id " + cover);
  EXPECT_TRUE(FXvfb->WindowNamed("Fire alarm").empty());
  EXPECT_EQ(CoverWindow(), cover);
  EXPECT_TRUE(ProbeSays(kHeld)) << Probe();

  Run("xdotool key Escape");
  EXPECT_TRUE(WaitUntil([&] { return FXvfb->WindowNamed("Lab notice").empty(); }, 5s)) << DeskLog();
  EXPECT_TRUE(WaitUntil([&] { return CoverWindow().empty(); }, 5s)) << "the unlocked desktop stays covered";
  EXPECT_TRUE(ProbeSays(kFree)) << Probe();
  const std::string log = DeskLog();
  EXPECT_EQ(Occurrences(log, "Message box: ok button clicked"), 2u) << log;
  EXPECT_NE(log.find("Show message Title - 'Lab notice', message - 'The lab closes at noon today.', id - 'm2'"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace kestrum
