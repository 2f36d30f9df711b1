// The kernel's switch lock of the virtual consoles, for real: while locked, a
// change of console is refused; released, it goes through. The lock is global
// to the machine, so this runs alone (a ctest resource lock) and needs root and
// virtual consoles; it skips without them.
#include <fcntl.h>
#include <linux/vt.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/linux/vt_switch.h"

namespace kestrum::platform {
namespace {

class VtSwitchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FConsole = ::open("/dev/tty0", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (FConsole < 0) GTEST_SKIP() << "no virtual consoles here (or not root)";
    FOriginal = Active();
  }
  void TearDown() override {
    if (FConsole < 0) return;
    TVtSwitch().SetSwitchLocked(false);
    if (Active() != FOriginal) Activate(FOriginal);
    ::close(FConsole);
  }
  int Active() const {
    vt_stat state{};
    return ::ioctl(FConsole, VT_GETSTATE, &state) == 0 ? state.v_active : -1;
  }
  // Asks for the switch and waits a moment for it: a refused switch never comes.
  void Activate(int console) const {
    ::ioctl(FConsole, VT_ACTIVATE, console);
    for (int i = 0; i < 50 && Active() != console; ++i) ::usleep(10'000);
  }

  int FConsole = -1;
  int FOriginal = -1;
};

TEST_F(VtSwitchTest, ALockedSwitchRefusesAChangeOfConsoleAndAReleasedOneAllowsIt) {
  ASSERT_GT(FOriginal, 0);
  const int other = FOriginal == 2 ? 3 : 2;
  TVtSwitch vt;
  ASSERT_TRUE(vt.SetSwitchLocked(true));
  Activate(other);
  EXPECT_EQ(Active(), FOriginal) << "the switch went through while locked";

  ASSERT_TRUE(vt.SetSwitchLocked(false));
  Activate(other);
  EXPECT_EQ(Active(), other) << "the switch was refused after the release";
}

TEST(VtSwitchDeviceTest, AMachineWithoutConsolesIsReportedNotRaised) {
  EXPECT_FALSE(TVtSwitch("/nonexistent/tty0").SetSwitchLocked(true));
}

}  // namespace
}  // namespace kestrum::platform
