// The lock state of a screen: the texts of the two links, the instructor's unlock
// window on a fake steady clock, when the UI module is told, what an error while
// locking leaves behind, the check-user slot and concurrent use.
#include "tests/support/log_capture.h"
#include "service/control/locker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/logger.h"

namespace kestrum {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

// The unlock window must not follow the wall clock.
static_assert(std::is_same_v<TLocker::TClock::result_type, std::chrono::steady_clock::time_point>);

using testing::TLogCapture;

// A steady clock that moves only when told.
class TFakeClock {
 public:
  // The atomic tick count is turned back into a time point, so readers on other threads see each
  // Advance whole; before any Advance the reading is the clock's epoch.
  std::chrono::steady_clock::time_point Now() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(FNow.load()));
  }
  // The duration is added in steady_clock ticks, so Advance(59min) moves by 59 minutes' worth of
  // ticks; fetch_add keeps concurrent advances in the concurrency test from being lost.
  void Advance(std::chrono::steady_clock::duration ABy) { FNow.fetch_add(ABy.count()); }
  // The returned lambda captures this, so this clock must outlive any TLocker given it; the
  // fixture declares FClock before FLocker so it is destroyed after it.
  TLocker::TClock Clock() {
    return [this] { return Now(); };
  }

 private:
  // Starts at the clock's epoch: a count of 0 is an ordinary moment, not "no unlock".
  std::atomic<std::chrono::steady_clock::duration::rep> FNow{0};
};

// Records every "set_lock_status" the locker sends.
class TPushRecorder {
 public:
  // The defaults, a single-session module with a user present, are the case in which every change
  // is pushed; AInteractiveUser is captured by value, so the answer is fixed for the module's
  // lifetime.
  TLockerUIModule UIModule(bool AMultiSession = false, bool AInteractiveUser = true) {
    TLockerUIModule ui;
    // Pushes can come from several threads at once, so each one is recorded under the recorder's
    // mutex.
    ui.SetLocked = [this](TLockedStatus Value, const std::string& AHostname) {
      std::lock_guard lock(FLock);
      FPushes.emplace_back(Value, AHostname);
    };
    ui.InteractiveUserPresent = [AInteractiveUser] { return AInteractiveUser; };
    ui.SupportMultipleSessions = AMultiSession;
    return ui;
  }
  // A copy is returned under the lock, so callers can inspect it while other threads keep pushing.
  std::vector<std::pair<TLockedStatus, std::string>> Pushes() {
    std::lock_guard lock(FLock);
    return FPushes;
  }
  void Clear() {
    std::lock_guard lock(FLock);
    FPushes.clear();
  }

 private:
  std::mutex FLock;
  std::vector<std::pair<TLockedStatus, std::string>> FPushes;
};

// Each status must round-trip through three separate spellings: the server text, the enumerator
// name and the ordinal. The empty log shows that valid input never logs.
TEST(LockedStatusTexts, TextsNamesAndOrdinalsOfEveryStatus) {
  struct TCase {
    TLockedStatus Value;
    const char* Text;
    const char* Name;
    int Ordinal;
  };
  const TCase cases[] = {
      {lsUnlocked, "unlocked", "lsUnlocked", 0},
      {lsHalflocked, "halflocked", "lsHalflocked", 1},
      {lsLocked, "locked", "lsLocked", 2},
  };
  TLogCapture log;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(LockedStatusToText(c.Value), c.Text);
    EXPECT_EQ(LockedStatusFromText(c.Text), c.Value);
    EXPECT_EQ(LockedStatusName(c.Value), c.Name);
    EXPECT_EQ(LockedStatusFromName(c.Name), c.Value);
    EXPECT_EQ(LockedStatusOrdinal(c.Value), c.Ordinal);
    EXPECT_EQ(LockedStatusFromOrdinal(c.Ordinal), c.Value);
  }
  EXPECT_THAT(log.Lines(), IsEmpty());
}

TEST(LockedStatusTexts, OutOfRangeValuesHaveNoText) {
  // 3 is one past lsLocked, the last ordinal; every conversion of it must fail softly, with an
  // empty text or nullopt.
  const auto bogus = static_cast<TLockedStatus>(3);
  EXPECT_EQ(LockedStatusToText(bogus), "");
  EXPECT_EQ(LockedStatusName(bogus), "");
  EXPECT_EQ(LockedStatusFromOrdinal(3), std::nullopt);
  EXPECT_EQ(LockedStatusFromOrdinal(-1), std::nullopt);
  // The two links do not share their spellings.
  EXPECT_EQ(LockedStatusFromName("locked"), std::nullopt);
  // Matching is exact and case-sensitive, so an upper-cased name is also refused.
  EXPECT_EQ(LockedStatusFromName("LSLOCKED"), std::nullopt);
}

TEST(LockedStatusTexts, UnknownServerTextCountsAsUnlockedWithASevereLine) {
  // Only the exact lowercase texts match: case, padding, the enumerator name, the ordinal and the
  // empty string all fall back to lsUnlocked. A fresh capture per text proves that exactly one
  // line is logged each time.
  for (const char* text : {"Locked", "LOCKED", "", " locked", "locked ", "lsLocked", "2", "half_locked"}) {
    SCOPED_TRACE(text);
    TLogCapture log;
    EXPECT_EQ(LockedStatusFromText(text), lsUnlocked);
    EXPECT_THAT(log.Lines(), ElementsAre("Unknown lock_status has been received"));
  }
}

// A default-built locker has no hostname and no UI module; CheckAdminLock is true because no
// instructor unlock has happened yet.
TEST(LockerTest, StartsUnlockedLoggedInUncheckedWithoutUnlock) {
  TLocker console;
  EXPECT_EQ(console.Hostname(), "");
  EXPECT_EQ(console.LockedStatus(), lsUnlocked);
  EXPECT_TRUE(console.GetCustomUserLogginned());
  EXPECT_FALSE(console.SLUserChecked());
  EXPECT_TRUE(console.CheckAdminLock());
  EXPECT_FALSE(console.NeedAdminRelock());
  EXPECT_EQ(console.CheckUserThread(), nullptr);
  EXPECT_EQ(TLocker("PC-12").Hostname(), "PC-12");
}

// Setting either flag is neither a status change nor a push.
TEST(LockerTest, FlagsAreKeptApartFromTheStatus) {
  TPushRecorder ui;
  TLocker locker("", ui.UIModule());
  locker.SetCustomUserLogginned(false);
  locker.SetSLUserChecked(true);
  EXPECT_FALSE(locker.CustomUserLogginned());
  EXPECT_TRUE(locker.SLUserChecked());
  EXPECT_EQ(locker.LockedStatus(), lsUnlocked);
  EXPECT_THAT(ui.Pushes(), IsEmpty());
}

class LockerAdminUnlockTest : public ::testing::Test {
 protected:
  // The members are declared before FLocker, so they exist when its constructor uses them. Locking
  // and then unlocking as instructor at fake time 0 opens the window. Clearing the pushes and the
  // log leaves each test only its own effects.
  LockerAdminUnlockTest() : FLocker("", FUI.UIModule(), FClock.Clock()) {
    FLocker.SetLocked(lsLocked);
    FLocker.SetAdminLocked(false);
    FUI.Clear();
    FLog.Clear();
  }

  TFakeClock FClock;
  TPushRecorder FUI;
  TLogCapture FLog;
  TLocker FLocker;
};

// The window opened at time 0: at 59 minutes a lock is refused, and the status stays lsUnlocked.
TEST_F(LockerAdminUnlockTest, InstructorUnlockHoldsAgainstLocksForTheWholeHour) {
  EXPECT_EQ(FLocker.LockedStatus(), lsUnlocked);
  FClock.Advance(59min);
  FLocker.SetLocked(lsLocked);
  EXPECT_EQ(FLocker.LockedStatus(), lsUnlocked);
  EXPECT_FALSE(FLocker.CheckAdminLock());
  EXPECT_FALSE(FLocker.NeedAdminRelock());

  // Exactly one hour is not yet more than one hour.
  FClock.Advance(1min);
  FLocker.SetLocked(lsLocked);
  EXPECT_EQ(FLocker.LockedStatus(), lsUnlocked);
  EXPECT_FALSE(FLocker.NeedAdminRelock());
  // A refused lock changes nothing and says nothing.
  EXPECT_THAT(FUI.Pushes(), IsEmpty());
  EXPECT_THAT(FLog.Lines(), IsEmpty());

  // At 60 minutes plus 1 ms the window is over, since the rule is strictly more than one hour;
  // both relock accessors now report the need.
  FClock.Advance(1ms);
  EXPECT_TRUE(FLocker.CheckAdminLock());
  EXPECT_TRUE(FLocker.NeedAdminRelock());
  EXPECT_TRUE(FLocker.NeedsAdminRelock());
  // The relock need lasts until a lock is accepted, not merely asked about.
  FClock.Advance(1min);
  EXPECT_TRUE(FLocker.NeedAdminRelock());
  // A halflock is accepted and pushed, but only an accepted lsLocked clears the relock need.
  FLocker.SetLocked(lsHalflocked);
  EXPECT_TRUE(FLocker.NeedAdminRelock());

  FLocker.SetLocked(lsLocked);
  EXPECT_EQ(FLocker.LockedStatus(), lsLocked);
  EXPECT_FALSE(FLocker.NeedAdminRelock());
  // The refused locks left no push, so only the two accepted changes appear.
  EXPECT_THAT(FUI.Pushes(), ElementsAre(Pair(lsHalflocked, ""), Pair(lsLocked, "")));
}

// Only lsLocked is refused during the window; the other two statuses pass and are pushed.
TEST_F(LockerAdminUnlockTest, HalflockAndUnlockPassDuringTheWindow) {
  FLocker.SetLocked(lsHalflocked);
  EXPECT_EQ(FLocker.LockedStatus(), lsHalflocked);
  FLocker.SetLocked(lsUnlocked);
  EXPECT_EQ(FLocker.LockedStatus(), lsUnlocked);
  EXPECT_THAT(FUI.Pushes(), ElementsAre(Pair(lsHalflocked, ""), Pair(lsUnlocked, "")));
  // They do not end the instructor's unlock either.
  FLocker.SetLocked(lsLocked);
  EXPECT_EQ(FLocker.LockedStatus(), lsUnlocked);
}

// ResetAdminUnlock drops the window and the relock need together, so the next lock is accepted and
// pushed immediately, well inside the hour.
TEST_F(LockerAdminUnlockTest, ALockPushedByTheServerOverridesTheUnlockAtOnce) {
  FClock.Advance(5min);
  FLocker.ResetAdminUnlock();
  EXPECT_FALSE(FLocker.NeedAdminRelock());
  FLocker.SetLocked(lsLocked);
  EXPECT_EQ(FLocker.LockedStatus(), lsLocked);
  EXPECT_THAT(FUI.Pushes(), ElementsAre(Pair(lsLocked, "")));
}

TEST_F(LockerAdminUnlockTest, TheInstructorsOwnLockEndsTheUnlock) {
  // The instructor's lock sets lsLocked and closes the window, so no relock need appears even 2
  // hours later.
  FLocker.SetAdminLocked(true);
  EXPECT_EQ(FLocker.LockedStatus(), lsLocked);
  FClock.Advance(2h);
  EXPECT_FALSE(FLocker.NeedAdminRelock());
}

// The second unlock at minute 50 restarts the hour. At minute 100 only 50 minutes have passed
// since it, so the lock is still refused.
TEST_F(LockerAdminUnlockTest, ANewUnlockRestartsTheWindow) {
  FClock.Advance(50min);
  FLocker.SetAdminLocked(false);
  FClock.Advance(50min);
  FLocker.SetLocked(lsLocked);
  EXPECT_EQ(FLocker.LockedStatus(), lsUnlocked);
  EXPECT_FALSE(FLocker.NeedAdminRelock());
}

TEST(LockerClockTest, TheDefaultClockIsTheSteadyOne) {
  // With the real steady clock the test finishes well inside the hour, so the lock just after the
  // unlock is refused.
  TLocker locker;
  locker.SetAdminLocked(false);
  locker.SetLocked(lsLocked);
  EXPECT_EQ(locker.LockedStatus(), lsUnlocked);
  EXPECT_FALSE(locker.NeedAdminRelock());
}

// In these cases the push is skipped only when no interactive user is present and the locker does
// not stand for a named session on a multi-session module. A skipped push logs a second line.
TEST(LockerPushTest, WhoIsToldOfALockChange) {
  struct TCase {
    const char* Label;
    bool MultiSession;
    const char* Hostname;
    bool InteractiveUser;
    bool Pushed;
  };
  const TCase cases[] = {
      {"console, user present", false, "", true, true},
      {"console, nobody at the station", false, "", false, false},
      {"remote session, console without user", true, "CLIENT-7", false, true},
      {"multi-session console session, nobody", true, "", false, false},
      {"multi-session console session, user", true, "", true, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Label);
    // A fresh recorder and capture per case keep the expectations of each case apart.
    TPushRecorder ui;
    TLogCapture log;
    TLocker locker(c.Hostname, ui.UIModule(c.MultiSession, c.InteractiveUser));
    locker.SetLocked(lsLocked);
    // Stored either way: the UI module asks for it when it starts.
    EXPECT_EQ(locker.LockedStatus(), lsLocked);
    if (c.Pushed) {
      EXPECT_THAT(ui.Pushes(), ElementsAre(Pair(lsLocked, c.Hostname)));
      EXPECT_THAT(log.Lines(), ElementsAre("Changing locking status. New status=lsLocked"));
    } else {
      EXPECT_THAT(ui.Pushes(), IsEmpty());
      EXPECT_THAT(log.Lines(), ElementsAre("Changing locking status. New status=lsLocked",
                                           "Can not lock workstation, interactive user present - False"));
    }
  }
}

TEST(LockerPushTest, ChangesReachTheUIModuleInTheOrderDecided) {
  TPushRecorder ui;
  TLocker locker("", ui.UIModule());
  // Five calls give five pushes in call order, including the repeated lsHalflocked.
  for (TLockedStatus s : {lsLocked, lsHalflocked, lsHalflocked, lsUnlocked, lsLocked}) locker.SetLocked(s);
  // Equal values are sent again: the UI module re-applies them.
  EXPECT_THAT(ui.Pushes(), ElementsAre(Pair(lsLocked, ""), Pair(lsHalflocked, ""), Pair(lsHalflocked, ""),
                                       Pair(lsUnlocked, ""), Pair(lsLocked, "")));
}

TEST(LockerPushTest, WithoutAConnectorNothingIsSentAndTheStatusIsStored) {
  // With no UI module the status is still stored; a module set later receives pushes with the
  // hostname given at construction.
  TLocker remote("CLIENT-7");
  remote.SetLocked(lsHalflocked);
  EXPECT_EQ(remote.LockedStatus(), lsHalflocked);

  TPushRecorder ui;
  remote.SetUIModule(ui.UIModule(true));
  remote.SetLocked(lsLocked);
  EXPECT_THAT(ui.Pushes(), ElementsAre(Pair(lsLocked, "CLIENT-7")));
}

// The push callback re-enters the locker's read methods without deadlocking. Inside it
// LockedStatus still returns the previous value: the first push sees lsUnlocked and the second
// sees lsLocked.
TEST(LockerPushTest, ThePushMayReadTheLockerAndSeesThePreviousStatus) {
  TLocker* self = nullptr;
  std::vector<TLockedStatus> seen;
  TLockerUIModule ui;
  ui.InteractiveUserPresent = [] { return true; };
  ui.SetLocked = [&](TLockedStatus, const std::string&) {
    seen.push_back(self->LockedStatus());
    (void)self->NeedAdminRelock();
    (void)self->CheckUserThread();
  };
  TLocker locker("", ui);
  self = &locker;
  locker.SetLocked(lsLocked);
  locker.SetLocked(lsUnlocked);
  EXPECT_THAT(seen, ElementsAre(lsUnlocked, lsLocked));
}

// The exception from the push is caught and logged as "Locking error" plus its what() text. The
// new status is stored anyway, and later changes still work.
TEST(LockerPushTest, AFailedPushNeverLeavesTheScreenUnlocked) {
  TLogCapture log;
  TLockerUIModule ui;
  ui.InteractiveUserPresent = [] { return true; };
  ui.SetLocked = [](TLockedStatus, const std::string&) { throw std::runtime_error("UI module gone"); };
  TLocker locker("", ui);
  locker.SetLocked(lsLocked);
  EXPECT_EQ(locker.LockedStatus(), lsLocked);
  EXPECT_THAT(log.Lines(), ElementsAre("Changing locking status. New status=lsLocked", "Locking error UI module gone"));

  locker.SetLocked(lsHalflocked);
  EXPECT_EQ(locker.LockedStatus(), lsHalflocked);
}

// A thrown value not derived from std::exception is logged as "unknown error", and the lock is
// still stored.
TEST(LockerPushTest, AFailingInteractiveUserTestStillLocks) {
  TLogCapture log;
  TLockerUIModule ui;
  ui.InteractiveUserPresent = []() -> bool { throw 42; };
  ui.SetLocked = [](TLockedStatus, const std::string&) {};
  TLocker locker("", ui);
  locker.SetLocked(lsLocked);
  EXPECT_EQ(locker.LockedStatus(), lsLocked);
  EXPECT_THAT(log.Lines(), ::testing::Contains("Locking error unknown error"));
}

// Whoever keeps the status hears of it once decided, before the push (which may
// never return); whoever follows it (the console switch) once it is stored, on
// every way through: pushed, not pushed, push failed.
TEST(LockerPushTest, TheHooksHearOfEachStatusDecidedAndThenStored) {
  // Decided runs before the push while the old status is still visible; Stored runs after the new
  // status is in place. Both run whether the push happens, is skipped or throws.
  struct TCase {
    const char* Name;
    bool UserPresent;
    bool PushThrows;
    std::vector<std::string> Expected;
  };
  const TCase cases[] = {
      {"pushed", true, false, {"decided lsLocked over lsUnlocked", "push", "stored lsLocked as lsLocked"}},
      {"nobody at the screen", false, false, {"decided lsLocked over lsUnlocked", "stored lsLocked as lsLocked"}},
      {"push failed", true, true, {"decided lsLocked over lsUnlocked", "push", "stored lsLocked as lsLocked"}},
  };
  for (const TCase& c : cases) {
    TLocker* self = nullptr;
    std::vector<std::string> events;
    TLockerUIModule ui;
    ui.InteractiveUserPresent = [&] { return c.UserPresent; };
    ui.SetLocked = [&](TLockedStatus, const std::string&) {
      events.push_back("push");
      if (c.PushThrows) throw std::runtime_error("UI module gone");
    };
    ui.Decided = [&](TLockedStatus Value) {
      events.push_back("decided " + LockedStatusName(Value) + " over " + LockedStatusName(self->LockedStatus()));
    };
    ui.Stored = [&](TLockedStatus Value) {
      events.push_back("stored " + LockedStatusName(Value) + " as " + LockedStatusName(self->LockedStatus()));
    };
    TLocker locker("", ui);
    self = &locker;
    locker.SetLocked(lsLocked);
    EXPECT_EQ(events, c.Expected) << c.Name;
  }
}

TEST(LockerPushTest, ARefusedStatusIsNeitherDecidedNorStoredAndFailingHooksChangeNothing) {
  TFakeClock clock;
  std::vector<std::string> told;
  TLockerUIModule ui;
  // Both hooks throw, one a std::runtime_error and one an int, and the locker must swallow both
  // without undoing the change.
  ui.Decided = [&](TLockedStatus Value) {
    told.push_back("decided " + LockedStatusName(Value));
    throw std::runtime_error("disk gone");
  };
  ui.Stored = [&](TLockedStatus Value) {
    told.push_back("stored " + LockedStatusName(Value));
    throw 42;
  };
  TLocker locker("", ui, clock.Clock());
  locker.SetAdminLocked(false);
  // At fake time 0 the window holds, so this lock is refused, and the next call's value 7 is
  // outside the enumeration; neither reaches a hook.
  locker.SetLocked(lsLocked);  // refused: the instructor's unlock holds
  locker.SetLocked(static_cast<TLockedStatus>(7));
  EXPECT_THAT(told, ElementsAre("decided lsUnlocked", "stored lsUnlocked"));
  EXPECT_EQ(locker.LockedStatus(), lsUnlocked);
  locker.SetAdminLocked(true);
  EXPECT_EQ(locker.LockedStatus(), lsLocked);
}

// An out-of-range value is refused, logged with its number and never pushed; the previous status
// is kept.
TEST(LockerPushTest, AValueOutsideTheEnumerationIsRefused) {
  TPushRecorder ui;
  TLogCapture log;
  TLocker locker("", ui.UIModule());
  locker.SetLocked(lsLocked);
  locker.SetLocked(static_cast<TLockedStatus>(7));
  EXPECT_EQ(locker.LockedStatus(), lsLocked);
  EXPECT_THAT(ui.Pushes(), ElementsAre(Pair(lsLocked, "")));
  EXPECT_THAT(log.Lines(), ::testing::Contains("Locking error unknown lock status 7"));
}

// Terminate counts each call before it optionally throws, so a failing stop is still counted.
class TFakeCheck : public ICheckUserThread {
 public:
  explicit TFakeCheck(bool AThrows = false) : FThrows(AThrows) {}
  void Terminate() override {
    ++FTerminated;
    if (FThrows) throw std::runtime_error("already gone");
  }
  int FTerminated = 0;

 private:
  bool FThrows;
};

// Replacing terminates only the previous check; TerminateCheckUserThread also empties the slot,
// and calling it again on an empty slot does nothing.
TEST(LockerCheckUserTest, ANewCheckStopsTheRunningOne) {
  TLocker locker;
  auto first = std::make_shared<TFakeCheck>();
  auto second = std::make_shared<TFakeCheck>();
  locker.ReplaceCheckUserThread(first);
  EXPECT_EQ(locker.CheckUserThread(), first);
  EXPECT_EQ(first->FTerminated, 0);

  locker.ReplaceCheckUserThread(second);
  EXPECT_EQ(locker.CheckUserThread(), second);
  EXPECT_EQ(first->FTerminated, 1);
  EXPECT_EQ(second->FTerminated, 0);

  locker.TerminateCheckUserThread();
  EXPECT_EQ(locker.CheckUserThread(), nullptr);
  EXPECT_EQ(second->FTerminated, 1);
  locker.TerminateCheckUserThread();  // nothing running: nothing to do
}

TEST(LockerCheckUserTest, AnErrorStoppingTheOldCheckStillKeepsTheNewOne) {
  TLocker locker;
  locker.ReplaceCheckUserThread(std::make_shared<TFakeCheck>(true));
  auto next = std::make_shared<TFakeCheck>();
  // The old check's exception propagates out of ReplaceCheckUserThread, but the new check is
  // already installed by then.
  EXPECT_THROW(locker.ReplaceCheckUserThread(next), std::runtime_error);
  EXPECT_EQ(locker.CheckUserThread(), next);
}

// The ping thread, command threads and the main thread all use one locker.
TEST(LockerConcurrencyTest, ChangesAreSerialisedAndTheLastPushedStatusIsStored) {
  // inFlight counts pushes running at once; overlapped records if a push ever starts while another
  // is running.
  std::atomic<int> inFlight{0};
  std::atomic<bool> overlapped{false};
  std::mutex pushLock;
  std::vector<TLockedStatus> pushed;
  TLockerUIModule ui;
  ui.SupportMultipleSessions = true;
  ui.SetLocked = [&](TLockedStatus Value, const std::string&) {
    if (inFlight.fetch_add(1) != 0) overlapped = true;
    {
      std::lock_guard lock(pushLock);
      pushed.push_back(Value);
    }
    std::this_thread::yield();
    inFlight.fetch_sub(1);
  };
  TFakeClock clock;
  TLocker locker("CLIENT-3", ui, clock.Clock());

  // Three threads set statuses, one toggles the instructor lock while the clock advances, and one
  // reads and sets the flags and replaces the check.
  constexpr int kRounds = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // (i + t) % 3 cycles through all three statuses, with each thread offset by its index.
        locker.SetLocked(static_cast<TLockedStatus>((i + t) % 3));
        // i % 50 == t fires 8 times per thread, at different rounds in each thread.
        if (i % 50 == t) locker.ResetAdminUnlock();
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds / 4; ++i) {
      locker.SetAdminLocked(i % 2 == 0);
      // 20-minute steps make instructor windows both hold and expire during the run.
      clock.Advance(20min);
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      (void)locker.LockedStatus();
      (void)locker.NeedAdminRelock();
      locker.SetSLUserChecked(i % 2 == 0);
      // Each write depends on a read made just before it, which mixes flag reads and writes under
      // contention.
      locker.SetCustomUserLogginned(!locker.SLUserChecked());
      locker.ReplaceCheckUserThread(std::make_shared<TFakeCheck>());
    }
  });
  for (std::thread& th : threads) th.join();

  // No overlap and a stored status equal to the last push show that each push and its store happen
  // inside one serialised section.
  EXPECT_FALSE(overlapped.load());
  std::lock_guard lock(pushLock);
  ASSERT_FALSE(pushed.empty());
  EXPECT_EQ(locker.LockedStatus(), pushed.back());
}

}  // namespace
}  // namespace kestrum
