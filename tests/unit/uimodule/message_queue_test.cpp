// The emergency message queue and the dialog's timer, on an injected clock.
#include "uimodule/message_queue.h"

#include <gtest/gtest.h>

#include "uimodule/desktop_locker.h"

namespace kestrum {
namespace {

constexpr TDateTime kNoon = 45000.5;  // 15 March 2023, 12:00
constexpr TDateTime kMinute = 1.0 / 1440;

TEST(MessageQueue, WithdrawalNeverTakesTheHeadAndMatchesCase) {
  TMessageQueue queue;
  EXPECT_FALSE(queue.RemoveWithId("a"));
  queue.Add(TMessageInfo("T", "one", "a", 0));
  EXPECT_FALSE(queue.RemoveWithId("a"));  // the head stays
  queue.Add(TMessageInfo("T", "two", "b", 0));
  queue.Add(TMessageInfo("T", "three", "b", 0));
  queue.Add(TMessageInfo("T", "four", "", 0));
  EXPECT_FALSE(queue.RemoveWithId("B"));
  EXPECT_FALSE(queue.RemoveWithId(""));
  EXPECT_TRUE(queue.RemoveWithId("b"));  // only the first of two
  ASSERT_EQ(queue.Count(), 3u);
  EXPECT_EQ(queue.Head()->Message(), "one");
  queue.RemoveHead();
  EXPECT_EQ(queue.Head()->Message(), "three");
  EXPECT_EQ(queue.Head()->ToString(), "Title - 'T', message - 'three', id - 'b'");
}

TEST(MessageQueue, CleanupDropsExpiredWaitingMessagesOnly) {
  TMessageQueue queue;
  queue.Add(TMessageInfo("T", "head", "", kNoon - kMinute));
  EXPECT_EQ(queue.CleanupExpired(kNoon), 0u);  // alone: the dialog's own expiry handles it
  queue.Add(TMessageInfo("T", "expired", "", kNoon - kMinute));
  queue.Add(TMessageInfo("T", "never", "", 0));
  queue.Add(TMessageInfo("T", "later", "", kNoon + kMinute));
  queue.Add(TMessageInfo("T", "negative", "", -1));
  EXPECT_EQ(queue.CleanupExpired(kNoon), 1u);
  ASSERT_EQ(queue.Count(), 4u);
  EXPECT_EQ(queue.Head()->Message(), "head");
}

TEST(MessageQueue, ExpiryTexts) {
  struct Case {
    const char* text;
    TDateTime expected;
  };
  for (const Case c : {Case{"45000.5", kNoon}, Case{" 45000.5 ", kNoon}, Case{"0", 0}, Case{"", 0}, Case{"soon", 0},
                       Case{"45000,5", 0}, Case{"1e400", 0}, Case{"45000.5x", 0}}) {
    EXPECT_DOUBLE_EQ(ReadMessageExpiry(c.text), c.expected) << c.text;
  }
  EXPECT_EQ(FormatMessageExpiry(kNoon), "15.03.2023 12:00:00");
}

TEST(MessageTimer, ExpiredMessagesGoByThemselves) {
  TDateTime now = kNoon;
  TSessionFlags flags;
  TDesktopLocker locker([&] { return flags; }, [&] { return now; });
  locker.AddEmergencyMessage("T", "first", "", kNoon + kMinute);
  locker.AddEmergencyMessage("T", "waiting", "", kNoon + kMinute / 2);
  locker.AddEmergencyMessage("T", "last", "", 0);
  locker.MessageTimerTick();
  EXPECT_EQ(locker.MessageCount(), 3u);

  // The waiting one has expired: dropped without ever being shown.
  now = kNoon + kMinute * 0.75;
  locker.MessageTimerTick();
  ASSERT_EQ(locker.MessageCount(), 2u);
  EXPECT_EQ(locker.GetLastEmergencyMessage()->Message(), "first");

  // The one on screen expires: the next follows.
  now = kNoon + 2 * kMinute;
  locker.MessageTimerTick();
  ASSERT_EQ(locker.MessageCount(), 1u);
  EXPECT_EQ(locker.GetLastEmergencyMessage()->Message(), "last");
  EXPECT_TRUE(locker.LockFormShown());

  // One without expiry stays until acknowledged.
  now += 1000;
  locker.MessageTimerTick();
  EXPECT_EQ(locker.MessageCount(), 1u);
  locker.AcknowledgeMessage();
  EXPECT_FALSE(locker.LockFormShown());
}

}  // namespace
}  // namespace kestrum
