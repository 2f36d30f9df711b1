// The emergency message queue and what the message dialog shows, on an injected clock.
#include "uimodule/message_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "uimodule/desktop_locker.h"

namespace kestrum {
namespace {

// Fixed "now" for the dialog cases; every expiry below is placed relative to it.
constexpr TDateTime kNoon = 45000.5;  // 15 March 2023, 12:00
// kNoon's .5 formats as 12:00:00 below, so a TDateTime unit is a day, and a day has 1440 minutes.
constexpr TDateTime kMinute = 1.0 / 1440;

// RemoveWithId works on waiting messages only: it never takes the head, matches ids by exact case,
// never matches an empty id, and removes just the first match.
TEST(MessageQueue, WithdrawalNeverTakesTheHeadAndMatchesCase) {
  TMessageQueue queue;
  // An empty queue has nothing to withdraw.
  EXPECT_FALSE(queue.RemoveWithId("a"));
  queue.Add(TMessageInfo("T", "one", "a", 0));
  EXPECT_FALSE(queue.RemoveWithId("a"));  // the head stays
  queue.Add(TMessageInfo("T", "two", "b", 0));
  queue.Add(TMessageInfo("T", "three", "b", 0));
  // A message with an empty id, so the withdrawal with "" below shows that an empty id matches
  // nothing, not even this message.
  queue.Add(TMessageInfo("T", "four", "", 0));
  // "B" misses both messages with id "b".
  EXPECT_FALSE(queue.RemoveWithId("B"));
  EXPECT_FALSE(queue.RemoveWithId(""));
  EXPECT_TRUE(queue.RemoveWithId("b"));  // only the first of two
  // Four were added and one withdrawn, leaving one, three and four.
  ASSERT_EQ(queue.Count(), 3u);
  EXPECT_EQ(queue.Head()->Message(), "one");
  queue.RemoveHead();
  EXPECT_EQ(queue.Head()->Message(), "three");
  // ToString puts title, message and id in this fixed layout.
  EXPECT_EQ(queue.Head()->ToString(), "Title - 'T', message - 'three', id - 'b'");
}

// CleanupExpired returns how many messages it dropped; the head is never dropped, and an expiry of
// zero or below means the message never expires.
TEST(MessageQueue, CleanupDropsExpiredWaitingMessagesOnly) {
  TMessageQueue queue;
  queue.Add(TMessageInfo("T", "head", "", kNoon - kMinute));
  EXPECT_EQ(queue.CleanupExpired(kNoon), 0u);  // alone: the dialog's own expiry handles it
  queue.Add(TMessageInfo("T", "expired", "", kNoon - kMinute));
  queue.Add(TMessageInfo("T", "never", "", 0));
  queue.Add(TMessageInfo("T", "later", "", kNoon + kMinute));
  queue.Add(TMessageInfo("T", "negative", "", -1));
  // Of the four waiting messages only "expired" goes: kNoon - kMinute lies before now, 0 and -1
  // never expire, and kNoon + kMinute lies ahead.
  EXPECT_EQ(queue.CleanupExpired(kNoon), 1u);
  ASSERT_EQ(queue.Count(), 4u);
  EXPECT_EQ(queue.Head()->Message(), "head");
}

// ReadMessageExpiry accepts a plain decimal with blanks around it and gives 0 (never) for anything
// else: empty or non-numeric text, a comma as decimal mark, a value beyond double's range, or
// trailing characters.
TEST(MessageQueue, ExpiryTexts) {
  struct Case {
    const char* text;
    TDateTime expected;
  };
  for (const Case c : {Case{"45000.5", kNoon}, Case{" 45000.5 ", kNoon}, Case{"0", 0}, Case{"", 0}, Case{"soon", 0},
                       Case{"45000,5", 0}, Case{"1e400", 0}, Case{"45000.5x", 0}}) {
    // The text goes into the failure message so a failing case names itself.
    EXPECT_DOUBLE_EQ(ReadMessageExpiry(c.text), c.expected) << c.text;
  }
  // FormatMessageExpiry writes day.month.year hours:minutes:seconds.
  EXPECT_EQ(FormatMessageExpiry(kNoon), "15.03.2023 12:00:00");
}

// What the message dialog is given, step by step: each change of the head puts
// the new head on it at once, in arrival order, and expired or withdrawn
// messages never reach it.
struct TStep {
  // One scripted action against TDesktopLocker; Wait moves the injected clock and does not call
  // the locker.
  enum TKind { Add, Acknowledge, Cancel, Tick, Wait } Kind;
  std::string Text;  // Add: the body; Cancel: the id
  std::string Id;    // Add
  TDateTime Value;   // Add: the expiry (0: never); Wait: how long
};

// These helpers fill only the fields their kind uses, so each case below reads as a script.
TStep Add(std::string AText, std::string AId = {}, TDateTime AExpires = 0) {
  return {TStep::Add, std::move(AText), std::move(AId), AExpires};
}
TStep Acknowledge() { return {TStep::Acknowledge, {}, {}, 0}; }
TStep Cancel(std::string AId) { return {TStep::Cancel, std::move(AId), {}, 0}; }
TStep Tick() { return {TStep::Tick, {}, {}, 0}; }
TStep Wait(TDateTime AFor) { return {TStep::Wait, {}, {}, AFor}; }

TEST(MessageDialog, ShowsTheHeadAtOnceAfterEveryChange) {
  struct TCase {
    const char* What;
    std::vector<TStep> Steps;
    std::vector<std::string> Shown;  // what the dialog was given, in order
    std::vector<std::string> Left;   // the queue afterwards, head first
  };
  // In the timer case with three messages, A expires one minute after noon and B half a minute
  // after; after a 45 s wait B has passed and A has not, so the second Tick drops B unseen and A
  // stays on screen.
  const TCase cases[] = {
      {"each acknowledgement puts the next on screen, oldest first",
       {Add("A"), Add("B"), Add("C"), Acknowledge(), Acknowledge()},
       {"A", "B", "C"},
       {"C"}},
      {"the last acknowledgement empties the queue",
       {Add("A"), Add("B"), Acknowledge(), Acknowledge()},
       {"A", "B"},
       {}},
      {"an acknowledgement with nothing queued changes nothing", {Acknowledge(), Add("A")}, {"A"}, {"A"}},
      {"a waiting message that expired is skipped at the acknowledgement",
       {Add("A"), Add("B", "", kNoon + kMinute), Add("C"), Wait(2 * kMinute), Acknowledge()},
       {"A", "C"},
       {"C"}},
      {"the timer drops an expired waiting message without showing it",
       {Add("A", "", kNoon + kMinute), Add("B", "", kNoon + kMinute / 2), Add("C"), Tick(), Wait(kMinute * 0.75),
        Tick()},
       {"A"},
       {"A", "C"}},
      {"the timer takes the expired head and shows the next",
       {Add("A", "", kNoon + kMinute), Add("B"), Tick(), Wait(2 * kMinute), Tick(), Wait(1000), Tick()},
       {"A", "B"},
       {"B"}},
      {"withdrawing the message on screen shows the next",
       {Add("A", "a"), Add("B", "b"), Cancel("a")},
       {"A", "B"},
       {"B"}},
      {"a withdrawn waiting message is never shown",
       {Add("A", "a"), Add("B", "b"), Add("C", "c"), Cancel("b"), Acknowledge()},
       {"A", "C"},
       {"C"}},
      {"one id takes the first waiting message with it and the one on screen",
       {Add("A", "x"), Add("B", "x"), Add("C", "y"), Add("D", "x"), Cancel("x")},
       {"A", "C"},
       {"C", "D"}},
      {"an unknown id, an id of another case or an empty id changes nothing",
       {Add("A", "a"), Add("B", "b"), Cancel("z"), Cancel("B"), Cancel("")},
       {"A"},
       {"A", "B"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    // The clock lambda below captures this by reference, so each Wait step shifts the time the
    // locker sees.
    TDateTime now = kNoon;
    TDesktopLocker locker([] { return TSessionFlags{}; }, [&] { return now; });
    std::vector<std::string> shown;
    // Records only the body of each message handed to the dialog, in call order.
    locker.SetMessageShower([&](const TMessageInfo& AMessage) { shown.push_back(AMessage.Message()); });
    for (const TStep& step : c.Steps) {
      switch (step.Kind) {
        case TStep::Add:
          locker.AddEmergencyMessage("T", step.Text, step.Id, step.Value);
          break;
        case TStep::Acknowledge:
          locker.AcknowledgeMessage();
          break;
        case TStep::Cancel:
          // As the cases show, this removes the head on screen when its id matches and also the
          // first waiting message with that id, which TMessageQueue::RemoveWithId alone never does
          // for the head.
          locker.WithdrawMessage(step.Text);
          break;
        case TStep::Tick:
          locker.MessageTimerTick();
          break;
        case TStep::Wait:
          now += step.Value;
          break;
      }
    }
    EXPECT_EQ(shown, c.Shown);
    std::vector<std::string> left;
    // Drains the queue head first until no message is left, for comparison with Left.
    while (const auto head = locker.GetLastEmergencyMessage()) {
      left.push_back(head->Message());
      locker.RemoveLastEmergencyMessage();
    }
    EXPECT_EQ(left, c.Left);
    // Once the last one goes, the dialog and the cover of the unlocked session go with it.
    EXPECT_FALSE(locker.LockFormShown());
  }
}

}  // namespace
}  // namespace kestrum
