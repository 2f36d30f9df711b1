// The ping loop: registration and its short wait, the state exchange at the
// jittered period, the no-change code, the network-outage rules under a virtual
// clock, errors inside a round, and the wake-up and stop of its wait.

// Asio uses standalone fences, which the thread sanitizer cannot model; its
// warning about them would stop a -Werror sanitizer build. First in the file, so
// it covers the standard headers too.
#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "service/serverlink/ping_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "common/logger.h"
#include "common/settings.h"
#include "service/serverlink/server_request.h"
#include "service/serverlink/socket_connector.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_root.h"
#include "tests/unit/service/serverlink_fakes.h"

namespace kestrum {
namespace {

using namespace std::chrono_literals;
using testing::FakeLinkState;
using testing::ScopedPlatform;
using testing::ScriptedServer;
using testing::TempRoot;
using testing::TLogCapture;
using testing::VirtualClock;

// The registration answer hands out the communicate password that every later exchange must carry.
const std::string kRegistrationAnswer =
    "<answer><control_state><lock_status>unlocked</lock_status><settings>"
    "<communicate_password>link-key</communicate_password></settings></control_state></answer>";
// An exchange answer with only a lock status and no settings.
const std::string kStateAnswer = "<answer><control_state><lock_status>locked</lock_status></control_state></answer>";

// The loop with every piece it uses faked, and a record of what it asked for.
struct LoopHarness {
  TSettings settings;
  TSyncEvent event;
  TSyncEvent answerEvent;
  // The fake link state is tied to the answer event, which the loop is handed as its
  // response-received event.
  FakeLinkState state{answerEvent};
  TServerRequestHandler requests{state};
  TSocketConnector connector{settings, state, requests};
  ScriptedServer server;
  // Made per run in RunRounds, because its size is the number of waits to allow.
  std::unique_ptr<VirtualClock> clock;
  std::unique_ptr<TPingServerThread> loop;
  std::atomic<int> synchronized{0};
  // When set before Context is called, this replaces the default, which counts the task and runs
  // it inline.
  std::function<void(std::function<void()>)> synchronize;

  std::mutex lock;
  std::vector<std::string> actions;

  // An action, tagged with the number of requests made so far.
  void Record(const std::string& AAction) {
    // The request count is read before taking the lock, so a tag like "lock@10" means the action
    // came in the round that made the tenth request.
    const std::size_t calls = server.Calls().size();
    std::lock_guard guard(lock);
    actions.push_back(AAction + "@" + std::to_string(calls));
  }
  std::vector<std::string> Actions() {
    std::lock_guard guard(lock);
    return actions;
  }
  bool Has(const std::string& AAction) {
    const auto all = Actions();
    return std::find(all.begin(), all.end(), AAction) != all.end();
  }

  TPingServerContext Context() {
    TPingServerContext context{.Settings = settings,
                               .State = state,
                               .Connector = connector,
                               .Event = event,
                               .ResponseReceivedEvent = answerEvent};
    // The default runs each task at once on the loop's own thread and counts it, which stands in
    // for the main thread.
    context.Synchronize = synchronize ? synchronize : [this](std::function<void()> ATask) {
      ++synchronized;
      ATask();
    };
    context.SetKillAll = [this](bool AOn) { Record(AOn ? "kill-all on" : "kill-all off"); };
    context.LockConsole = [this] { Record("lock"); };
    context.ResetSocketErrors = [this] { Record("socket reset"); };
    context.Communicator = server.Communicator();
    // A short error pause keeps the rounds that fail inside quick when the real clock is used.
    context.ErrorPause = 10ms;
    return context;
  }

  // Runs the loop in virtual time until it has waited ARounds times.
  void RunRounds(std::size_t ARounds) {
    clock = std::make_unique<VirtualClock>(ARounds);
    TPingServerContext context = Context();
    context.Clock = clock->Clock();
    loop = std::make_unique<TPingServerThread>(std::move(context));
    // The server records the loop's outage time at each request as that call's Probe.
    server.Observe([this] { return loop->NetworkOutageTime(); });
    loop->Start();
    // The loop is stopped only after the clock has counted ARounds waits; a false result fails the
    // test at once.
    ASSERT_TRUE(clock->WaitRounds());
    loop->Stop();
  }
};

class PingLoopTest : public ::testing::Test {
 protected:
  void SetUp() override { TLogger::SetMainLevel(logFinest); }

  TempRoot root;
  ScopedPlatform platform{root};
  TLogCapture log;
};

TEST_F(PingLoopTest, RegistrationWithoutAPasswordIsRepeatedAfterTheShortWait) {
  // A successful registration waits a jittered 2000 ms; with no connection
  // password handed out the station still counts as unregistered, so no state
  // goes out under the public default key.
  LoopHarness h;
  h.server.Registrations({{"<answer><control_state><lock_status>unlocked</lock_status></control_state></answer>", rrOk}});
  h.RunRounds(40);

  // The short wait is 2000 ms jittered by up to 20 percent, hence the range 1600 to 2399.
  const auto waits = h.clock->Waits();
  for (int wait : waits) {
    EXPECT_GE(wait, 1600);
    EXPECT_LE(wait, 2399);
  }
  for (const auto& call : h.server.Calls()) EXPECT_EQ(call.Kind, "register");
  // Without a communicate password the state still needs the guard port, so it stays unregistered
  // and every call is a registration.
  EXPECT_TRUE(h.state.NeedAddGuardPort());
  EXPECT_GE(h.state.Processed().size(), 40u);
  // The answers are applied on the main thread.
  EXPECT_GE(h.synchronized.load(), 40);
  // The first successful answer, at request 1, turns kill-all off and resets the socket errors.
  EXPECT_TRUE(h.Has("kill-all off@1"));
  EXPECT_TRUE(h.Has("socket reset@1"));
  EXPECT_TRUE(h.connector.NeedToReconnect());
}

TEST_F(PingLoopTest, AfterRegistrationThePacketGoesOutAtTheJitteredPeriod) {
  struct Case {
    bool noChange;
    std::string code;
    TRequestAnswer answer;
    std::string expectedCode;
    std::string expectedLog;
  };
  const std::vector<Case> cases = {
      {false, "66051", {kStateAnswer, rrOk}, "", "Received the following:"},
      {true, "66051", {"", rrNoChange}, "66051", "\"No Change\""},
      // A no-change flag without a code to refer to sends the whole packet.
      {true, "", {kStateAnswer, rrOk}, "", "Received the following:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code + (c.noChange ? " no-change" : " full"));
    log.Clear();
    LoopHarness h;
    // A 30000 ms period jittered by up to 20 percent gives waits from 24000 to 35999.
    h.settings.SetIMAlivePeriod(30000);
    h.state.SetNoChange(c.noChange, c.code);
    h.server.Registrations({{kRegistrationAnswer, rrOk}});
    h.server.Exchanges({c.answer});
    h.RunRounds(6);

    const auto calls = h.server.Calls();
    ASSERT_GE(calls.size(), 6u);
    EXPECT_EQ(calls[0].Kind, "register");
    for (std::size_t i = 1; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].Kind, "communicate");
      EXPECT_EQ(calls[i].Password, "link-key");
      // The no-change code goes out only when the flag is set and a code exists; the other two
      // cases send none.
      EXPECT_EQ(calls[i].NoChangeCode, c.expectedCode);
    }
    const auto waits = h.clock->Waits();
    EXPECT_GE(waits[0], 1600);
    EXPECT_LE(waits[0], 2399);
    for (std::size_t i = 1; i < waits.size(); ++i) {
      EXPECT_GE(waits[i], 24000);
      EXPECT_LE(waits[i], 35999);
    }
    EXPECT_TRUE(log.AnyContains(c.expectedLog));
    EXPECT_TRUE(log.AnyContains("We'll sleep "));
    // Successful exchanges never reset the link state.
    EXPECT_EQ(h.state.Resets(), 0);
  }
}

TEST_F(PingLoopTest, OutageIsDeclaredOnlyAfterTheSummedWaitsExceedTheTimeout) {
  struct Case {
    bool lockOnOutage;
    bool permitSoftware;
  };
  // All four combinations of locking on outage and permitting metered software are run.
  for (const Case c : {Case{true, false}, Case{false, true}, Case{true, true}, Case{false, false}}) {
    SCOPED_TRACE(std::string(c.lockOnOutage ? "lock" : "no lock") + (c.permitSoftware ? ", permit" : ", kill"));
    log.Clear();
    LoopHarness h;
    h.settings.SetIMAlivePeriod(30000);
    h.settings.SetNetworkOutageTimeout(180000);
    h.settings.SetLockOnNetworkFailure(c.lockOnOutage);
    h.settings.SetPermitLaunchMeteredSoftOnNetworkOutage(c.permitSoftware);
    // Every registration fails, so no round ever succeeds.
    h.server.Registrations({{"", rrDecryptFailed}});
    h.RunRounds(12);

    const auto calls = h.server.Calls();
    const auto waits = h.clock->Waits();
    ASSERT_GE(calls.size(), 12u);
    bool sawBefore = false;
    bool sawAfter = false;
    for (std::size_t i = 0; i < 12; ++i) {
      // Only the waits count, summed over every failed round so far.
      const std::int64_t waited = std::accumulate(waits.begin(), waits.begin() + i, std::int64_t{0});
      EXPECT_EQ(calls[i].Probe, waited) << "request " << i;
      const bool declared = waited > 180000;
      (declared ? sawAfter : sawBefore) = true;
      // The tag is i plus 1 because Record counts the requests already made, including the current
      // one.
      const std::string tag = "@" + std::to_string(i + 1);
      EXPECT_EQ(h.Has("lock" + tag), declared && c.lockOnOutage) << "request " << i;
      EXPECT_EQ(h.Has("kill-all on" + tag), declared && !c.permitSoftware) << "request " << i;
    }
    EXPECT_TRUE(sawBefore);
    EXPECT_TRUE(sawAfter);
    EXPECT_TRUE(log.AnyContains("Server connection error - rrDecryptFailed"));
    EXPECT_TRUE(log.AnyContains("Connection has been lost completely"));
    // No socket reset at the first request, because nothing ever succeeded.
    EXPECT_FALSE(h.Has("socket reset@1"));
  }
}

TEST_F(PingLoopTest, SuccessAfterAnOutageClearsTheCountAndKillAllButDoesNotUnlock) {
  LoopHarness h;
  h.settings.SetIMAlivePeriod(30000);
  h.settings.SetNetworkOutageTimeout(180000);
  h.settings.SetLockOnNetworkFailure(true);
  h.settings.SetPermitLaunchMeteredSoftOnNetworkOutage(false);
  // Ten failed registrations and then a good one, so request 11 (index 10) is the first success.
  std::vector<TRequestAnswer> registrations(10, TRequestAnswer{"", rrError});
  registrations.push_back({kRegistrationAnswer, rrOk});
  h.server.Registrations(registrations);
  h.server.Exchanges({{kStateAnswer, rrOk}});
  h.RunRounds(14);

  const auto calls = h.server.Calls();
  ASSERT_GE(calls.size(), 14u);
  EXPECT_EQ(calls[10].Kind, "register");
  // By request 11 the summed waits are past the timeout, so request 10 has already locked and
  // turned kill-all on.
  EXPECT_GT(calls[10].Probe, 180000);
  EXPECT_TRUE(h.Has("lock@10"));
  EXPECT_TRUE(h.Has("kill-all on@10"));
  // The success at request 11 clears the kill-all flag and the count.
  EXPECT_TRUE(h.Has("kill-all off@11"));
  EXPECT_TRUE(h.Has("socket reset@11"));
  for (std::size_t i = 11; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].Kind, "communicate");
    // After the success the probe is 0 on every request: the outage count was cleared.
    EXPECT_EQ(calls[i].Probe, 0);
  }
  EXPECT_EQ(h.loop->NetworkOutageTime(), 0);
  // Locking stops with the outage; the next control state decides the lock.
  for (const auto& action : h.Actions()) {
    // The rfind at position 0 tests for the "lock@" prefix, and substr(5) takes the request number
    // after it.
    if (action.rfind("lock@", 0) == 0) {
      EXPECT_LE(std::stoi(action.substr(5)), 10) << action;
    }
  }
}

TEST_F(PingLoopTest, AFailedExchangeResetsTheLinkAndRegistersAgain) {
  LoopHarness h;
  // Registered in advance, so the first request is an exchange rather than a registration.
  h.state.Register("link-key");
  h.server.Exchanges({{"", rrDecryptFailed}});
  h.server.Registrations({{"", rrError}});
  h.RunRounds(3);

  const auto calls = h.server.Calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0].Kind, "communicate");
  EXPECT_EQ(calls[1].Kind, "register");
  EXPECT_EQ(calls[2].Kind, "register");
  EXPECT_GE(h.state.Resets(), 1);
  // The reset clears the connector's reconnect flag, unlike the successful registration in the
  // first test.
  EXPECT_FALSE(h.connector.NeedToReconnect());
  EXPECT_TRUE(log.AnyContains("Server connection error - rrDecryptFailed"));
  EXPECT_TRUE(log.AnyContains("Server connection error - rrError"));
}

TEST_F(PingLoopTest, APacketThatCannotBeBuiltIsNotSent) {
  LoopHarness h;
  h.state.Register("link-key");
  // Building the outbound packet fails, so no request reaches the server.
  h.state.SetFailCreate(true);
  h.RunRounds(3);
  EXPECT_TRUE(h.server.Calls().empty());
  EXPECT_TRUE(log.AnyContains("Error creating outbound packet packet cannot be built"));
  // Still registered: a local failure is not a lost link.
  EXPECT_TRUE(h.state.AppInitialized());
  // The waits stay at the full period; the local failure does not switch the loop to the short
  // registration wait.
  for (int wait : h.clock->Waits()) EXPECT_GE(wait, 24000);
}

TEST_F(PingLoopTest, AnErrorInsideARoundIsLoggedAndTheLoopGoesOnAfterAPause) {
  LoopHarness h;
  h.state.Register("link-key");
  std::atomic<int> attempts{0};
  // Synchronize throws every time, so each round ends in the loop's error handling.
  h.synchronize = [&](std::function<void()>) {
    ++attempts;
    throw std::runtime_error("The main thread has ended");
  };
  // A clock allowing 1000 waits never ends the run by itself; the test stops the loop after three
  // attempts instead.
  h.clock = std::make_unique<VirtualClock>(1000);
  TPingServerContext context = h.Context();
  context.Clock = h.clock->Clock();
  TPingServerThread loop(std::move(context));
  loop.Start();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (attempts.load() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  loop.Stop();
  EXPECT_GE(attempts.load(), 3);
  EXPECT_TRUE(log.AnyContains("Error in a ping thread The main thread has ended"));
  // No round got as far as a request to the server.
  EXPECT_TRUE(h.server.Calls().empty());
}

TEST_F(PingLoopTest, TheWakeUpEventCutsTheWaitShortAndStopEndsItAtOnce) {
  LoopHarness h;
  // A 600000 ms period means only the wake-up event can bring the second request within the 10 s
  // deadline.
  h.settings.SetIMAlivePeriod(600000);
  h.server.Registrations({{"", rrError}});
  TPingServerThread loop(h.Context());  // the real clock
  loop.Start();
  const auto waitForCalls = [&](std::size_t ACount) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (h.server.Calls().size() < ACount && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    return h.server.Calls().size() >= ACount;
  };
  ASSERT_TRUE(waitForCalls(1));
  // The pause lets the loop reach its wait before the event is set.
  std::this_thread::sleep_for(50ms);
  h.event.SetEvent();
  EXPECT_TRUE(waitForCalls(2));

  std::this_thread::sleep_for(50ms);
  const auto before = std::chrono::steady_clock::now();
  loop.Stop();
  // Stop returns in well under 5 s, although the loop was in a wait of about ten minutes.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_FALSE(loop.Running());
  // Restartable, as the service starts it again after a stop.
  loop.Start();
  EXPECT_TRUE(waitForCalls(3));
  loop.Stop();
}

}  // namespace
}  // namespace kestrum
