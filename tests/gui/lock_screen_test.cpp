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
    const int firstPort = testing::FreeLocalPort();
    FDesk = std::make_unique<testing::ChildProcess>(
        testing::BuiltProgram("stationdesk"),
        std::vector<std::string>{std::to_string(FService.Port()), std::to_string(kSessionId)},
        std::map<std::string, std::string>{{"KESTRUM_ROOT", FRoot.Path()},
                                           {"KESTRUM_PLATFORM", "sim"},
                                           {"QT_QPA_PLATFORM", "xcb"},
                                           {"DISPLAY", FXvfb->Display()},
                                           {"XDG_RUNTIME_DIR", FRoot / "run"},
                                           {"KESTRUM_UI_FIRST_PORT", std::to_string(firstPort)}},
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

}  // namespace
}  // namespace kestrum
