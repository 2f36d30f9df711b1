/*
 * Tests the message cache that holds a message until a messenger fetches it, and the messenger
 * that picks a session to show the message in. The cache hands out tickets whose ids count up from
 * the number it is built with. A fetch needs the password derived from that ticket's secret,
 * removes the message, and finds nothing once kLifetime has passed on the given clock. ShowMessage
 * finds the target session by id or hostname in multi-session mode, or takes the active console
 * session otherwise. It then puts the message in the cache and starts the messenger there, and the
 * test waits with WaitIdle before checking.
 */
#include "service/control/messenger.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "common/notice_link.h"
#include "tests/support/log_capture.h"

namespace kestrum {
namespace {

TEST(MessageCache, HandsEachMessageOutOnceWithConsecutiveIdsAndOnlyAgainstItsSecret) {
  // Built with 41, the first ticket gets id 42 and the next 43, so ids start one above the number
  // given here.
  TMessageCache cache(41);
  const TMessageTicket first = cache.AddMessage("T1", "first <&> text");
  const TMessageTicket second = cache.AddMessage("T2", "second");
  EXPECT_EQ(first.Id, 42);
  EXPECT_EQ(second.Id, 43);
  ASSERT_EQ(first.Secret.size(), noticelink::kSecretSize);
  EXPECT_NE(first.Secret, second.Secret);
  // Only the password derived from the first ticket's own secret can fetch message 42.
  const std::string password = noticelink::SecretPassword(first.Secret);
  // Another launch's secret, none, or a prefix: as an unknown id, and the message stays.
  for (const std::string& wrong : {noticelink::SecretPassword(second.Secret), std::string(), password.substr(0, 31)}) {
    EXPECT_EQ(cache.GetMessageById("42", wrong), "") << wrong;
  }
  // The answer wraps title and text in a response element, with the text's <, & and > written as
  // entities.
  EXPECT_EQ(cache.GetMessageById("42", password),
            "<response><title>T1</title><message>first &lt;&amp;&gt; text</message></response>");
  // A fetch that succeeded removed the message, so the same request now finds nothing and only
  // message 43 is left in the cache.
  EXPECT_EQ(cache.GetMessageById("42", password), "");
  EXPECT_EQ(cache.GetMessageById("nope", password), "");
  EXPECT_EQ(cache.Count(), 1u);
}

TEST(MessageCache, AMessageNotFetchedInTimeIsDropped) {
  testing::TLogCapture log;
  // The clock starts at its zero point and moves only when the test adds to now.
  auto now = std::chrono::steady_clock::time_point{};
  TMessageCache cache(0, [&] { return now; });
  const TMessageTicket old = cache.AddMessage("T", "old");
  now += TMessageCache::kLifetime - std::chrono::seconds(1);
  const TMessageTicket young = cache.AddMessage("T", "young");
  EXPECT_EQ(cache.Count(), 2u);
  // Old was added at 0 and young at kLifetime minus 1 s, so old is now exactly kLifetime old and
  // is dropped, while young stays.
  now += std::chrono::seconds(1);
  EXPECT_EQ(cache.Count(), 1u);
  // Old has id 1 because the cache was built with 0; taking it fails even with its right password,
  // and the drop is logged.
  EXPECT_FALSE(cache.TakeMessage("1", noticelink::SecretPassword(old.Secret)));
  EXPECT_TRUE(log.Has("Message 1 was not fetched in time and is dropped"));
  const auto taken = cache.TakeMessage("2", noticelink::SecretPassword(young.Secret));
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->FMessage, "young");
}

// One recorded start: the session, the messenger's arguments and the secret handed to it.
struct TStart {
  std::uint32_t Session;
  std::vector<std::string> Arguments;
  TBytes Secret;
};

struct MessengerCase {
  const char* Name;
  bool MultiSession;
  std::int64_t SessionId;
  std::string Hostname;
  std::int64_t ActiveSession;
  bool Started;
  std::uint32_t StartedIn;
  const char* LogLine;
};

class MessengerTest : public ::testing::TestWithParam<MessengerCase> {};

TEST_P(MessengerTest, StartsTheMessengerInTheRightSessionOrSaysWhy) {
  const MessengerCase& c = GetParam();
  testing::TLogCapture log;
  TMessageCache cache(100);
  std::mutex lock;
  std::vector<TStart> starts;
  TMessengerContext context;
  context.Cache = &cache;
  context.MultiSession = c.MultiSession;
  // Only session id 7 or host PC-7 is found, and both give session 7; any other id or host has no
  // session.
  context.FindSession = [](std::int64_t id, const std::string& host) -> std::optional<std::uint32_t> {
    if (id == 7 || host == "PC-7") return 7;
    return std::nullopt;
  };
  // An active session of -1 is the case with no interactive user.
  context.ActiveSessionId = [&] { return c.ActiveSession; };
  context.ListenerPort = [] { return 8123; };
  context.StartMessenger = [&](std::uint32_t session, const std::vector<std::string>& args, const TBytes& secret) {
    std::lock_guard guard(lock);
    starts.push_back({session, args, secret});
    return true;
  };
  TMessenger messenger(context);
  messenger.ShowMessage("text", "Kestrum System", c.SessionId, c.Hostname);
  messenger.WaitIdle();
  std::lock_guard guard(lock);
  if (c.Started) {
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].Session, c.StartedIn);
    // The arguments are the listener port and the message id; a cache built with 100 gives this
    // first message id 101.
    EXPECT_EQ(starts[0].Arguments, (std::vector<std::string>{"8123", "101"}));
    EXPECT_EQ(cache.GetMessageById("101", "not its secret"), "");
    // The secret passed at start is the one that unlocks message 101, so only the started
    // messenger can fetch it.
    EXPECT_NE(cache.GetMessageById("101", noticelink::SecretPassword(starts[0].Secret)), "");
  } else {
    EXPECT_TRUE(starts.empty());
    EXPECT_EQ(cache.Count(), 0u);
  }
  EXPECT_TRUE(log.AnyContains(c.LogLine)) << c.LogLine;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MessengerTest,
    ::testing::Values(
        MessengerCase{"MultiById", true, 7, "", -1, true, 7, "Show Message for multisession"},
        MessengerCase{"MultiByHost", true, -1, "PC-7", -1, true, 7, "Show message for hostname PC-7"},
        MessengerCase{"MultiUnknown", true, -1, "PC-9", -1, false, 0, "Messenger: user session not found for hostname - PC-9"},
        MessengerCase{"ConsoleActive", false, -1, "", 3, true, 3, "Message will be shown \"text\""},
        MessengerCase{"ConsoleNobody", false, -1, "", -1, false, 0, "No interactive user, can not show message"}),
    [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace kestrum
