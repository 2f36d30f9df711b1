// The way to the X server of a session that logind gives no display: the
// server that holds the session's virtual terminal (its "vtN" argument). Here
// that server is a real Xorg, as root on a free virtual terminal with the dummy
// video driver, its authority file as a display manager writes it; the real
// service on the linux backend (a station of the test's own) starts StationDesk
// on it, under its own account, and locks it, the switch of virtual consoles
// with it. The terminal and the console switch are the machine's: this runs
// alone (a ctest resource lock) and skips, saying why, where Xorg cannot start.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/vt.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "tests/support/read_text.h"
#include "tests/support/lab_fixture.h"
#include "tests/support/linux_station.h"
#include "tests/support/xvfb.h"

namespace kestrum {
namespace {

using std::chrono::seconds;
using testing::LabServer;
using testing::Station;
using testing::TempRoot;
using testing::TLinuxStation;
using testing::TXvfb;
using testing::WaitUntil;

constexpr const char* kPassword = "lab secret";
constexpr const char* kDataFolder = "var/lib/Kestrum Inc/Kestrum Guard/";
constexpr const char* kDummyDriver = "/usr/lib/xorg/modules/drivers/dummy_drv.so";

constexpr const char* kDummyConfig = R"(Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 16384
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Modes "1024x768"
  EndSubSection
EndSection
Section "ServerFlags"
  Option "AutoAddDevices" "false"
EndSection
)";

using testing::ReadText;

// The first virtual terminal nobody holds; 0 without virtual consoles.
int FreeTerminal() {
  const int console = ::open("/dev/tty0", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (console < 0) return 0;
  int terminal = 0;
  if (::ioctl(console, VT_OPENQRY, &terminal) != 0 || terminal <= 0) terminal = 0;
  ::close(console);
  return terminal;
}

// The variable of the process's environment, empty when it has none.
std::string EnvironmentOf(int APid, const std::string& AName) {
  std::ifstream in("/proc/" + std::to_string(APid) + "/environ", std::ios::binary);
  for (std::string variable; std::getline(in, variable, '\0');) {
    if (variable.starts_with(AName + "=")) return variable.substr(AName.size() + 1);
  }
  return {};
}

TEST(VtRouteTest, StationDeskFindsTheXServerOfTheSessionsTerminalAndLocksIt) {
  if (const std::string why = TLinuxStation::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  if (std::system("command -v Xorg >/dev/null 2>&1") != 0 || !std::filesystem::exists(kDummyDriver)) {
    GTEST_SKIP() << "Xorg with the dummy video driver is not installed (xserver-xorg-core, "
                    "xserver-xorg-video-dummy)";
  }
  const int terminal = FreeTerminal();
  if (terminal == 0) GTEST_SKIP() << "no free virtual terminal here (no /dev/tty0, or not root)";

  TLinuxStation station;
  TempRoot root;
  // StationDesk's account must reach its program and its files below the root.
  ASSERT_EQ(::chmod(root.Path().c_str(), 0755), 0);
  std::filesystem::create_directories(root / "x");
  root.WriteFile("x/xorg.conf", kDummyConfig);
  const std::string xLog = root / "x/Xorg.log";
  TXvfb xorg(TXvfb::TXorg{root / "x/xorg.conf", terminal, xLog}, root / "x");
  if (xorg.Display().empty()) {
    GTEST_SKIP() << "Xorg could not start on virtual terminal " << terminal << ":\n" << ReadText(xLog);
  }

  // A graphical session whose display logind does not know: only its terminal.
  TLinuxStation::TSession session = TLinuxStation::DisplaySession("7", station.Student(), "");
  session.VTNr = static_cast<unsigned>(terminal);
  station.AddSession(session);
  LabServer lab(root, kPassword, testing::LockScenario("locked"));
  Station service(root, lab.GuardContextUrl(), kPassword, "{}", station.ServiceEnvironment(),
                  "\"StationType\"=\"regular\"\n\"StationDeskAccount\"=\"" + station.Desk().Name + "\"\n");
  const auto deskLog = [&] { return root.ReadFile(std::string(kDataFolder) + "Logs/stationdesk.log"); };
  ASSERT_TRUE(WaitUntil([&] { return station.DeskPid() > 0 && deskLog().find("Init result ") != std::string::npos; },
                        seconds(60)))
      << service.Log() << deskLog();
  EXPECT_EQ(EnvironmentOf(station.DeskPid(), "DISPLAY"), xorg.Display());
  // Locked there: the lock screen holds keyboard and pointer of that server.
  EXPECT_TRUE(xorg.ProbeSays(KESTRUM_GRAB_PROBE, testing::kInputHeld, seconds(30))) << service.Log() << deskLog();
  EXPECT_TRUE(service.WaitForLog("Console switching locked while the screen is locked", seconds(20))) << service.Log();

  lab.SetScenario(testing::LockScenario("unlocked"));
  EXPECT_TRUE(xorg.ProbeSays(KESTRUM_GRAB_PROBE, testing::kInputFree, seconds(30))) << service.Log() << deskLog();
  EXPECT_TRUE(service.WaitForLog("Console switching released", seconds(20))) << service.Log();
}

}  // namespace
}  // namespace kestrum
