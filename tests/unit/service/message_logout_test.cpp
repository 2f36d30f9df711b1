// Message logout: which requests start one (armed at login, disarmed at logout,
// one at a time) and which session it logs off, on a clock the test moves.
#include "service/control/message_logout.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "tests/support/log_capture.h"

namespace kestrum {
namespace {

using namespace std::chrono_literals;

// The screen, its session and a pause that ends only when the test says so.
class MessageLogoutFixture {
 public:
  MessageLogoutFixture() : FManager(Context(), "PC-7") {}

  TMessageLogoutManager& Manager() { return FManager; }
  void SetSession(std::optional<std::uint32_t> ASession) {
    std::lock_guard lock(FLock);
    FSession = ASession;
  }
  // The pause of every waiting message logout is over.
  void Elapse() {
    {
      std::lock_guard lock(FLock);
      FElapsed = true;
    }
    FWoken.notify_all();
  }
  std::vector<std::uint32_t> Shown() const {
    std::lock_guard lock(FLock);
    return FShown;
  }
  std::vector<std::uint32_t> LoggedOff() const {
    std::lock_guard lock(FLock);
    return FLoggedOff;
  }

 private:
  TMessageLogoutContext Context() {
    TMessageLogoutContext context;
    context.CurrentSession = [this] {
      std::lock_guard lock(FLock);
      return FSession;
    };
    context.ShowMessage = [this](const std::string& AMessage, std::uint32_t ASession, const std::string& AHost) {
      EXPECT_EQ(AMessage, "You may not use this station");
      EXPECT_EQ(AHost, "PC-7");
      std::lock_guard lock(FLock);
      FShown.push_back(ASession);
      return true;
    };
    context.LogoffSession = [this](std::uint32_t ASession) {
      std::lock_guard lock(FLock);
      FLoggedOff.push_back(ASession);
      return true;
    };
    context.Wait = [this](std::chrono::milliseconds ADelay, std::stop_token AStop) {
      EXPECT_EQ(ADelay, 10s);
      std::unique_lock lock(FLock);
      return FWoken.wait(lock, AStop, [this] { return FElapsed; });
    };
    return context;
  }

  mutable std::mutex FLock;
  std::condition_variable_any FWoken;
  bool FElapsed = false;
  std::optional<std::uint32_t> FSession = 5;
  std::vector<std::uint32_t> FShown;
  std::vector<std::uint32_t> FLoggedOff;
  TMessageLogoutManager FManager;  // last: its jobs end before the rest goes
};

constexpr const char* kMessage = "You may not use this station";

struct ArmingCase {
  const char* Name;
  // D: a request that starts a message logout, d: one that is refused, I: a
  // login, O: the session's logout, N: nobody is logged in any more.
  const char* Script;
  bool ArmedAtEnd;
};

class MessageLogoutArming : public ::testing::TestWithParam<ArmingCase> {};

TEST_P(MessageLogoutArming, OneAtATimeArmedByLoginDisarmedByLogout) {
  const ArmingCase& c = GetParam();
  testing::TLogCapture log;
  std::vector<std::uint32_t> shown;
  int refused = 0;
  {
    MessageLogoutFixture screen;
    for (const char* step = c.Script; *step != '\0'; ++step) {
      switch (*step) {
        case 'D':
          EXPECT_TRUE(screen.Manager().DoMessageLogout(kMessage)) << step - c.Script;
          break;
        case 'd':
          EXPECT_FALSE(screen.Manager().DoMessageLogout(kMessage)) << step - c.Script;
          ++refused;
          break;
        case 'I':
          screen.Manager().Login();
          break;
        case 'O':
          screen.Manager().Logout(5);
          break;
        case 'N':
          screen.SetSession(std::nullopt);
          break;
      }
    }
    EXPECT_EQ(screen.Manager().Armed(), c.ArmedAtEnd);
    // The pauses never end here: the manager's end wakes them, and nobody is
    // logged off by a message logout that was cut short.
  }
  EXPECT_EQ(log.Count("Overlapping message logout!") + log.Count("Message logout: nobody is logged in on PC-7"),
            refused);
  EXPECT_FALSE(log.AnyContains("is logged off"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MessageLogoutArming,
    ::testing::Values(ArmingCase{"ANewManagerIsArmed", "D", false},
                      ArmingCase{"ASecondRequestOverlaps", "Dd", false},
                      ArmingCase{"ALoginArmsAgain", "DdID", false},
                      ArmingCase{"ALoginWithoutARequest", "I", true},
                      ArmingCase{"ALogoutDisarms", "Od", false},
                      ArmingCase{"ALogoutDuringOneDisarms", "DOd", false},
                      ArmingCase{"LogoutThenLogin", "OdID", false},
                      ArmingCase{"NobodyThereStaysArmed", "Nd", true}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(MessageLogout, LogsOffTheSessionItStartedForEvenWhenAnotherLogsInMeanwhile) {
  MessageLogoutFixture screen;
  ASSERT_TRUE(screen.Manager().DoMessageLogout(kMessage));
  // Another user takes the screen during the pause: a login arms the manager again.
  screen.SetSession(7);
  screen.Manager().Login();
  screen.Elapse();
  screen.Manager().WaitIdle();
  EXPECT_EQ(screen.Shown(), std::vector<std::uint32_t>{5});
  EXPECT_EQ(screen.LoggedOff(), std::vector<std::uint32_t>{5});

  // The new user's own message logout is for the new session.
  ASSERT_TRUE(screen.Manager().DoMessageLogout(kMessage));
  screen.Manager().WaitIdle();
  EXPECT_EQ(screen.LoggedOff(), (std::vector<std::uint32_t>{5, 7}));
}

TEST(MessageLogout, ASessionThatLogsOutDuringThePauseIsNotLoggedOffNorIsItsSuccessor) {
  MessageLogoutFixture screen;
  ASSERT_TRUE(screen.Manager().DoMessageLogout(kMessage));
  screen.Manager().Logout(5);
  screen.SetSession(7);
  screen.Manager().Login();
  screen.Elapse();
  screen.Manager().WaitIdle();
  EXPECT_EQ(screen.Shown(), std::vector<std::uint32_t>{5});
  EXPECT_TRUE(screen.LoggedOff().empty());
}

TEST(MessageLogout, StopWakesTheRealPause) {
  std::vector<std::uint32_t> loggedOff;
  TMessageLogoutContext context;
  context.CurrentSession = [] { return std::optional<std::uint32_t>(3); };
  context.LogoffSession = [&](std::uint32_t ASession) {
    loggedOff.push_back(ASession);
    return true;
  };
  context.Delay = std::chrono::hours(1);
  TMessageLogoutManager manager(context);
  ASSERT_TRUE(manager.DoMessageLogout(kMessage));
  manager.Stop();  // returns at once rather than in an hour
  EXPECT_TRUE(loggedOff.empty());

  // A short real pause ends in the logoff.
  context.Delay = 10ms;
  TMessageLogoutManager quick(context);
  ASSERT_TRUE(quick.DoMessageLogout(kMessage));
  quick.WaitIdle();
  EXPECT_EQ(loggedOff, std::vector<std::uint32_t>{3});
}

// At a logon the lock screen that is to show the message is still starting:
// the message is offered again until it is taken, and the logoff still comes
// when the whole pause is over.
TEST(MessageLogout, AMessageTheScreenCannotTakeYetIsOfferedAgainWithinThePause) {
  std::vector<std::chrono::milliseconds> waits;
  int offers = 0;
  std::vector<std::uint32_t> loggedOff;
  TMessageLogoutContext context;
  context.CurrentSession = [] { return std::optional<std::uint32_t>(3); };
  context.ShowMessage = [&](const std::string&, std::uint32_t, const std::string&) { return ++offers >= 4; };
  context.LogoffSession = [&](std::uint32_t ASession) {
    loggedOff.push_back(ASession);
    return true;
  };
  context.Wait = [&](std::chrono::milliseconds ADelay, std::stop_token) {
    waits.push_back(ADelay);
    return true;
  };
  TMessageLogoutManager manager(context);
  ASSERT_TRUE(manager.DoMessageLogout(kMessage));
  manager.WaitIdle();
  EXPECT_EQ(offers, 4);
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{500ms, 500ms, 500ms, 8500ms}));
  EXPECT_EQ(loggedOff, std::vector<std::uint32_t>{3});

  // A screen that never takes it: offered for the whole pause, then the logoff.
  offers = -1000;
  waits.clear();
  TMessageLogoutManager never(context);
  ASSERT_TRUE(never.DoMessageLogout(kMessage));
  never.WaitIdle();
  EXPECT_EQ(waits.size(), 20u);
  EXPECT_EQ(loggedOff, (std::vector<std::uint32_t>{3, 3}));
}

}  // namespace
}  // namespace kestrum
