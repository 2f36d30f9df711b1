// Session limits on a virtual clock: the schedule of notifiers, warnings and the
// logoff for each limit and alert interval, and a stop in every phase, after
// which nothing of the countdown happens.
#include "service/control/session_limit.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/support/child_process.h"
#include "tests/support/log_capture.h"

namespace kestrum {
namespace {

using namespace std::chrono_literals;

// The screen's session, what the countdown did and when (virtual minutes), and
// a clock whose waits pass at once, except the one the test holds the
// countdown at: that one ends only when the countdown is told to stop.
class SessionLimitFixture {
 public:
  // Waits are counted from 1, so the default of 0 never matches and no wait is held. FManager is
  // declared last, so the members its context lambdas use are built before it.
  explicit SessionLimitFixture(int AHoldAtWait = 0) : FHoldAtWait(AHoldAtWait), FManager(Context()) {}

  TSessionLimitManager& Manager() { return FManager; }
  void SetSession(std::optional<std::uint32_t> ASession) {
    std::lock_guard lock(FLock);
    FSession = ASession;
  }
  std::vector<std::string> Timeline() const {
    std::lock_guard lock(FLock);
    return FTimeline;
  }
  // Notifiers that are still open.
  int OpenNotifiers() const {
    std::lock_guard lock(FLock);
    return FOpenNotifiers;
  }
  // The countdown sits in the held wait.
  bool WaitHeld() {
    std::unique_lock lock(FLock);
    // True once the countdown has entered the held wait, false after 10 seconds.
    return FChanged.wait_for(lock, 10s, [this] { return FHeld; });
  }
  // The countdown ended by itself.
  bool WaitEnded() {
    return testing::WaitUntil([this] { return !FManager.Running(); }, 10s);
  }
  std::int64_t Now() const {
    std::lock_guard lock(FLock);
    return FNowMs;
  }

 private:
  void Record(const std::string& AWhat) {
    std::lock_guard lock(FLock);
    const std::int64_t ms = FNowMs;
    // Whole minutes print as minutes, anything else in milliseconds: 3000000ms gives "50: ..." and
    // 90500ms gives "90500ms: ...".
    FTimeline.push_back(ms % 60000 == 0 ? fmt::format("{}: {}", ms / 60000, AWhat)
                                        : fmt::format("{}ms: {}", ms, AWhat));
  }

  TSessionLimitContext Context() {
    TSessionLimitContext context;
    context.CurrentSession = [this] {
      std::lock_guard lock(FLock);
      return FSession;
    };
    context.ShowMessage = [this](const std::string& AMessage, const std::string& ATitle, std::uint32_t ASession,
                                 const std::string& AHost) {
      EXPECT_EQ(ATitle, "Kestrum System");
      EXPECT_EQ(AHost, "PC-7");
      const std::string prefix = "Your session is expiring. Please save your work. You will be automatically logged out in ";
      EXPECT_TRUE(AMessage.starts_with(prefix)) << AMessage;
      EXPECT_TRUE(AMessage.ends_with(" minutes.")) << AMessage;
      // Only the number of minutes is kept, between the prefix and the nine characters of "
      // minutes.": "...logged out in 10 minutes." records "warning 10 session 7".
      Record(fmt::format("warning {} session {}", AMessage.substr(prefix.size(), AMessage.size() - prefix.size() - 9),
                         ASession));
    };
    context.StartNotifier = [this](std::int64_t ASeconds, int ADelay, std::uint32_t ASession) {
      Record(fmt::format("notifier {}s delay {} session {}", ASeconds, ADelay, ASession));
      {
        std::lock_guard lock(FLock);
        ++FOpenNotifiers;
      }
      // A shared_ptr made from nullptr with a deleter still calls it, so the open count drops once
      // the manager releases its last copy of the handle.
      return std::shared_ptr<void>(nullptr, [this](void*) {
        std::lock_guard lock(FLock);
        --FOpenNotifiers;
      });
    };
    context.LogoffSession = [this](std::uint32_t ASession) {
      Record(fmt::format("logoff {}", ASession));
      return true;
    };
    context.Wait = [this](std::chrono::milliseconds ADelay, std::stop_token AStop) {
      std::unique_lock lock(FLock);
      // Only the AHoldAtWait-th wait holds; every other wait passes at once.
      if (++FWaits == FHoldAtWait) {
        FHeld = true;
        FChanged.notify_all();
        // The predicate is never true, so only a stop request ends this wait. FLock is released
        // while it blocks, so the test can read the timeline.
        FChanged.wait(lock, AStop, [] { return false; });
        return false;
      }
      if (AStop.stop_requested()) return false;
      // The virtual clock moves by the delay asked for. For limit 60 and alert 10 the waits of 50,
      // 9 and 1 minutes bring it to 3000000, 3540000 and 3600000ms.
      FNowMs += ADelay.count();
      return true;
    };
    return context;
  }

  const int FHoldAtWait;
  mutable std::mutex FLock;
  std::condition_variable_any FChanged;
  // Session 7 has the screen unless a test changes it.
  std::optional<std::uint32_t> FSession = 7;
  std::int64_t FNowMs = 0;
  int FWaits = 0;
  bool FHeld = false;
  int FOpenNotifiers = 0;
  std::vector<std::string> FTimeline;
  TSessionLimitManager FManager;  // last: its countdown ends before the rest goes
};

TEST(SessionLimit, ScheduleTable) {
  struct Case {
    const char* name;
    int limit;
    int alert;
    bool hidden;
    std::vector<std::string> timeline;
  };
  const Case cases[] = {
      {"no alert", 60, 0, false, {"0: notifier 3600s delay 5 session 7", "60: logoff 7"}},
      {"negative alert", 60, -1, false, {"0: notifier 3600s delay 5 session 7", "60: logoff 7"}},
      {"no alert, hidden", 60, 0, true, {"60: logoff 7"}},
      {"alert 1", 60, 1, false,
       {"0: notifier 3600s delay 5 session 7", "59: notifier 60s delay 0 session 7", "59: warning 1 session 7",
        "60: logoff 7"}},
      {"alert 10", 60, 10, false,
       {"0: notifier 3600s delay 5 session 7", "50: notifier 600s delay 0 session 7", "50: warning 10 session 7",
        "59: notifier 60s delay 0 session 7", "59: warning 1 session 7", "60: logoff 7"}},
      {"alert 10, hidden: the warnings and their notifiers stay", 60, 10, true,
       {"50: notifier 600s delay 0 session 7", "50: warning 10 session 7", "59: notifier 60s delay 0 session 7",
        "59: warning 1 session 7", "60: logoff 7"}},
      {"alert above the limit", 60, 90, false,
       {"0: notifier 3600s delay 5 session 7", "59: notifier 60s delay 0 session 7", "59: warning 1 session 7",
        "60: logoff 7"}},
      {"alert equal to the limit", 5, 5, false,
       {"0: notifier 300s delay 5 session 7", "0: notifier 300s delay 0 session 7", "0: warning 5 session 7",
        "4: notifier 60s delay 0 session 7", "4: warning 1 session 7", "5: logoff 7"}},
      {"limit 1, alert 10: the last minute's warning at once", 1, 10, false,
       {"0: notifier 60s delay 5 session 7", "0: notifier 60s delay 0 session 7", "0: warning 1 session 7",
        "1: logoff 7"}},
      {"limit 1, alert 1", 1, 1, true, {"0: notifier 60s delay 0 session 7", "0: warning 1 session 7", "1: logoff 7"}},
      // 40 days: minutes x 60000 is beyond 32 bits.
      {"40 days", 57600, 10, false,
       {"0: notifier 3456000s delay 5 session 7", "57590: notifier 600s delay 0 session 7",
        "57590: warning 10 session 7", "57599: notifier 60s delay 0 session 7", "57599: warning 1 session 7",
        "57600: logoff 7"}},
      {"no limit", 0, 10, false, {}},
      {"negative limit", -5, 10, false, {}},
      {"a limit beyond a year is refused", 600000, 10, false, {}},
  };
  for (const auto& c : cases) {
    // A fresh fixture per case starts the clock, the wait count and the notifier count at zero.
    SessionLimitFixture fixture;
    fixture.Manager().StartSessionLimitThread(c.limit, c.alert, "PC-7", c.hidden);
    // The assert stops the test at the first case whose countdown does not end by itself.
    ASSERT_TRUE(fixture.WaitEnded()) << c.name;
    EXPECT_EQ(fixture.Timeline(), c.timeline) << c.name;
    EXPECT_EQ(fixture.OpenNotifiers(), 0) << c.name << ": the last notifier closes as the countdown ends";
  }
}

TEST(SessionLimit, AStopInAnyPhaseLeavesNothingAfterIt) {
  struct Case {
    const char* name;
    int holdAtWait;  // the wait the countdown is stopped in
    std::vector<std::string> timeline;
  };
  // Limit 60, alert 10: waits of 50, 9 and 1 minutes.
  const Case cases[] = {
      {"before the first warning", 1, {"0: notifier 3600s delay 5 session 7"}},
      {"before the last minute's warning", 2,
       {"0: notifier 3600s delay 5 session 7", "50: notifier 600s delay 0 session 7", "50: warning 10 session 7"}},
      {"in the last minute", 3,
       {"0: notifier 3600s delay 5 session 7", "50: notifier 600s delay 0 session 7", "50: warning 10 session 7",
        "59: notifier 60s delay 0 session 7", "59: warning 1 session 7"}},
  };
  for (const auto& c : cases) {
    SessionLimitFixture fixture(c.holdAtWait);
    fixture.Manager().StartSessionLimitThread(60, 10, "PC-7", false);
    ASSERT_TRUE(fixture.WaitHeld()) << c.name;
    EXPECT_TRUE(fixture.Manager().Running()) << c.name;
    // Two notifiers have started by the second wait, yet only one is expected open: a warning's
    // notifier takes the place of the one before it.
    EXPECT_EQ(fixture.OpenNotifiers(), 1) << c.name;
    // The stop request ends the held wait, which reports false to the countdown.
    fixture.Manager().StopSessionLimitThread();
    // The stop returns once the countdown has ended: nothing follows it.
    EXPECT_FALSE(fixture.Manager().Running()) << c.name;
    EXPECT_EQ(fixture.OpenNotifiers(), 0) << c.name;
    EXPECT_EQ(fixture.Timeline(), c.timeline) << c.name;
  }
}

TEST(SessionLimit, ANewStartReplacesTheCountdownAndAStopOfAnotherSessionDoesNot) {
  SessionLimitFixture fixture(1);
  // Hidden, so this countdown starts no notifier and the timeline shows only the new countdown.
  fixture.Manager().StartSessionLimitThread(60, 10, "PC-7", true);
  ASSERT_TRUE(fixture.WaitHeld());
  // Another session's logout leaves it running.
  fixture.Manager().StopForSession(8);
  EXPECT_TRUE(fixture.Manager().Running());
  // A new login's limit: the first countdown ends without acting, the new one
  // runs its whole course.
  fixture.Manager().StartSessionLimitThread(2, 0, "PC-7", false);
  ASSERT_TRUE(fixture.WaitEnded());
  EXPECT_EQ(fixture.Timeline(), (std::vector<std::string>{"0: notifier 120s delay 5 session 7", "2: logoff 7"}));
}

TEST(SessionLimit, ItsOwnSessionsLogoutStopsIt) {
  SessionLimitFixture fixture(1);
  // The fifth argument names session 9, so the later stop for session 9 matches it.
  fixture.Manager().StartSessionLimitThread(60, 10, "PC-7", false, 9);
  ASSERT_TRUE(fixture.WaitHeld());
  fixture.Manager().StopForSession(9);
  EXPECT_FALSE(fixture.Manager().Running());
  EXPECT_EQ(fixture.Timeline(), (std::vector<std::string>{"0: notifier 3600s delay 5 session 9"}));
}

TEST(SessionLimit, TheSessionIsTakenAtTheStartAndNeverAnotherOne) {
  // Named by the login: that session, whoever has the screen later.
  {
    SessionLimitFixture fixture;
    fixture.SetSession(3);
    // The screen has session 3, but the login names 11, and every entry below names 11. With limit
    // 2 and alert 1 the warning comes at minute 1.
    fixture.Manager().StartSessionLimitThread(2, 1, "PC-7", true, 11);
    ASSERT_TRUE(fixture.WaitEnded());
    EXPECT_EQ(fixture.Timeline(), (std::vector<std::string>{"1: notifier 60s delay 0 session 11",
                                                            "1: warning 1 session 11", "2: logoff 11"}));
  }
  // Nobody at the screen as it starts: no countdown at all, the console's
  // next user is not logged off in anybody's place.
  {
    testing::TLogCapture log;
    SessionLimitFixture fixture;
    fixture.SetSession(std::nullopt);
    fixture.Manager().StartSessionLimitThread(2, 1, "PC-7", false);
    ASSERT_TRUE(fixture.WaitEnded());
    // The session appears after the countdown has ended, and the empty timeline shows that nothing
    // acts on it.
    fixture.SetSession(4);
    EXPECT_TRUE(fixture.Timeline().empty());
    EXPECT_TRUE(log.Has("Session limit: nobody is logged in on PC-7, no countdown"));
  }
}

TEST(SessionLimit, TheLogNamesTheCountdown) {
  testing::TLogCapture log;
  std::string name;
  {
    SessionLimitFixture fixture(1);
    fixture.Manager().StartSessionLimitThread(60, 10, "PC-7", false);
    ASSERT_TRUE(fixture.WaitHeld());
    fixture.Manager().StopSessionLimitThread();
  }
  for (const auto& line : log.Lines()) {
    // 38 is the length of the prefix, so what remains is the name. The last matching line wins.
    if (line.starts_with("Try to terminate session limit thread ")) name = line.substr(38);
  }
  // A braced GUID.
  ASSERT_EQ(name.size(), 38u);
  EXPECT_EQ(name.front(), '{');
  EXPECT_EQ(name.back(), '}');
  EXPECT_TRUE(log.Has("Session limit thread start working"));
  EXPECT_TRUE(log.Has("Session limit thread end working"));
  EXPECT_TRUE(log.Has("Session limit thread " + name + " destroyed"));
}

}  // namespace
}  // namespace kestrum
