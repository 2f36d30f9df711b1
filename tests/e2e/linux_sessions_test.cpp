// The station's sessions on the real backend: stationkeeper on the linux
// platform, logind played by python3-dbusmock on a private bus, StationDesk
// started by the service on a virtual X display. A display manager's greeter and
// an SSH login change nothing the lab server sees; a session whose display comes
// late gets its StationDesk once it has one; a Wayland session's lock says it
// holds no input. Needs root (the service starts StationDesk as the session's
// user) and skips without it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "tests/support/dbus_mock.h"
#include "tests/support/lab_fixture.h"
#include "tests/support/xvfb.h"

namespace kestrum {
namespace {

using nlohmann::json;
using std::chrono::seconds;
using testing::kMockInterface;
using testing::LabServer;
using testing::Station;
using testing::TDBusMock;
using testing::TempRoot;
using testing::TXvfb;
using testing::WaitUntil;

constexpr const char* kPassword = "lab secret";
constexpr const char* kDeskLog = "var/lib/Kestrum Inc/Kestrum Guard/Logs/stationdesk.log";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kSession = "org.freedesktop.login1.Session";
constexpr const char* kSeat = "org.freedesktop.login1.Seat";

std::string SessionPath(const std::string& id) { return "/org/freedesktop/login1/session/" + id; }

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

class LinuxSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the service starts StationDesk as a session's user: needs root";
    if (const auto missing = TDBusMock::MissingTools(); !missing.empty()) GTEST_SKIP() << missing;
    if (!TXvfb::Available()) GTEST_SKIP() << "Xvfb is not installed";
    FXvfb = std::make_unique<TXvfb>();
    ASSERT_FALSE(FXvfb->Display().empty());
    FMock = std::make_unique<TDBusMock>("logind");
    FLab = std::make_unique<LabServer>(FRoot, kPassword, testing::LockScenario("unlocked"));
  }

  // A session as logind describes it; the test announces it when it wants.
  void AddSession(const std::string& id, std::uint32_t uid, const std::string& user, const std::string& sessionClass,
                  const std::string& type, const std::string& display, bool remote = false) {
    FMock->Call(kManagerPath, kMockInterface, "AddSession", "ssusb", id.c_str(), "seat0", uid, user.c_str(), 1);
    FMock->SetText(SessionPath(id), kSession, "Class", sessionClass);
    FMock->SetText(SessionPath(id), kSession, "Type", type);
    FMock->SetText(SessionPath(id), kSession, "Display", display);
    if (remote) {
      FMock->SetFlag(SessionPath(id), kSession, "Remote", true);
      FMock->SetText(SessionPath(id), kSession, "RemoteHost", "10.0.0.9");
    }
  }
  void Emit(const char* member, const std::string& id) {
    FMock->Call(kManagerPath, kMockInterface, "EmitSignal", "sssav", kManager, member, "so", 2, "s", id.c_str(), "o",
                SessionPath(id).c_str());
  }
  void SetActiveSession(const std::string& id) {
    FMock->Call("/org/freedesktop/login1/seat/seat0", "org.freedesktop.DBus.Properties", "Set", "ssv", kSeat,
                "ActiveSession", "(so)", id.c_str(), SessionPath(id).c_str());
  }

  void StartStation() {
    FStation = std::make_unique<Station>(FRoot, FLab->GuardContextUrl(), kPassword, R"({"computer_name": "LAB-07"})",
                                         std::map<std::string, std::string>{
                                             {"KESTRUM_PLATFORM", "linux"},
                                             {"DBUS_SYSTEM_BUS_ADDRESS", FMock->Address()},
                                         },
                                         // The sessions here are root's; so is their lock screen.
                                         "\"StationDeskAccount\"=\"root\"\n");
    ASSERT_TRUE(FStation->WaitForLog("All launching has finished", seconds(20))) << FStation->Log();
  }

  std::string DeskLog() const { return FRoot.ReadFile(kDeskLog); }
  bool WaitForDeskLog(const std::string& text, seconds timeout) const {
    return WaitUntil([&] { return DeskLog().find(text) != std::string::npos; }, timeout);
  }
  std::string Packets() const {
    std::string text;
    for (const auto& line : FLab->Log()) text += line.value("request", "") + "\n";
    return text;
  }

  TempRoot FRoot;
  std::unique_ptr<TXvfb> FXvfb;
  std::unique_ptr<TDBusMock> FMock;
  std::unique_ptr<LabServer> FLab;
  std::unique_ptr<Station> FStation;
};

TEST_F(LinuxSessions, GreeterAndSshLoginsChangeNothingTheLabServerSees) {
  AddSession("1", 115, "lightdm", "greeter", "x11", FXvfb->Display());
  SetActiveSession("1");
  StartStation();
  EXPECT_TRUE(FStation->WaitForLog("!Session id=-1", seconds(1))) << FStation->Log();

  // The user signs on; the greeter ends after the user's session has begun.
  AddSession("2", 0, "root", "user", "x11", FXvfb->Display());
  Emit("SessionNew", "2");
  SetActiveSession("2");
  Emit("SessionRemoved", "1");
  ASSERT_TRUE(WaitForDeskLog("Init result ", seconds(20))) << FStation->Log() << DeskLog();

  // An SSH login comes and goes.
  AddSession("3", 0, "root", "user", "tty", "", true);
  Emit("SessionNew", "3");
  Emit("SessionRemoved", "3");

  // A later lock still reaches the user's StationDesk.
  FLab->SetScenario(testing::LockScenario("locked"));
  EXPECT_TRUE(WaitForDeskLog("UI Web-server set lock status result lsLocked", seconds(20)))
      << FStation->Log() << DeskLog();
  EXPECT_TRUE(FLab->WaitFor(
      [](const json& l) { return l.value("request", "").find("<user_name>root</user_name>") != std::string::npos; },
      seconds(15)))
      << FStation->Log();
  const std::string log = FStation->Log();
  EXPECT_EQ(Count(log, "Logon:  FQN="), 1u) << log;
  EXPECT_EQ(log.find("Somebody logoffffffff"), std::string::npos) << log;
  EXPECT_EQ(Packets().find("lightdm"), std::string::npos) << Packets();
  EXPECT_EQ(Packets().find("state=\"logoff\""), std::string::npos) << Packets();
}

TEST_F(LinuxSessions, ASessionWhoseDisplayComesLateGetsItsStationDeskThen) {
  StartStation();
  // The display manager starts the X server inside the session: no display yet.
  AddSession("4", 0, "root", "user", "x11", "");
  Emit("SessionNew", "4");
  ASSERT_TRUE(FStation->WaitForLog("Start UI module: session 4 waits for its display", seconds(10))) << FStation->Log();
  // Rounds go by without a start, and without a word more.
  std::this_thread::sleep_for(seconds(4));
  EXPECT_EQ(DeskLog().find("Initialized"), std::string::npos) << DeskLog();
  FMock->SetText(SessionPath("4"), kSession, "Display", FXvfb->Display());
  EXPECT_TRUE(WaitForDeskLog("Init result ", seconds(15))) << FStation->Log() << DeskLog();
  const std::string log = FStation->Log();
  EXPECT_EQ(Count(log, "waits for its display"), 1u) << log;
  EXPECT_EQ(DeskLog().find("could not connect to display"), std::string::npos) << DeskLog();
}

TEST_F(LinuxSessions, AWaylandSessionsLockSaysItHoldsNoInput) {
  // XWayland's display stands in for the compositor's: StationDesk draws there.
  AddSession("5", 0, "root", "user", "wayland", FXvfb->Display());
  SetActiveSession("5");
  StartStation();
  ASSERT_TRUE(WaitForDeskLog("Init result ", seconds(20))) << FStation->Log() << DeskLog();
  EXPECT_NE(DeskLog().find("Wayland session: the lock screen shows its cover but cannot hold keyboard and mouse"),
            std::string::npos)
      << DeskLog();
  ASSERT_TRUE(FStation->WaitForLog("Session 5 is a Wayland session", seconds(10))) << FStation->Log();
  // The lock still reaches it, and the warning stays one.
  FLab->SetScenario(testing::LockScenario("locked"));
  EXPECT_TRUE(WaitForDeskLog("UI Web-server set lock status result lsLocked", seconds(20))) << DeskLog();
  EXPECT_EQ(Count(FStation->Log(), "is a Wayland session"), 1u) << FStation->Log();
}

}  // namespace
}  // namespace kestrum
