// The command server when another program holds its port: the pauses between
// attempts, one report to the event log, listening once the port is free, and a
// stop that does not wait for the pause to end.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "common/local_link.h"
#include "common/settings.h"
#include "service/control/locker.h"
#include "service/localserver/back_off_retry.h"
#include "service/localserver/ui_module_connector.h"
#include "service/localserver/ui_request.h"
#include "service/localserver/web_server.h"
#include "service/serverlink/server_request.h"
#include "tests/support/child_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/port_holder.h"
#include "tests/support/temp_root.h"

namespace kestrum {
namespace {

using namespace std::chrono_literals;
using testing::PortHolder;
using testing::ScopedPlatform;
using testing::TempRoot;
using testing::TLogCapture;
using testing::WaitUntil;

TEST(BackOffPause, DoublesUpToTheLongest) {
  // Shortest pause 1000 ms, longest 60000 ms.
  const TBackOffPauses pauses{1000ms, 60000ms};
  struct Case {
    std::chrono::milliseconds pause;
    std::chrono::milliseconds next;
  };
  // Each pause doubles and is capped at the longest: 32000 ms doubles to 64000 ms, which is cut
  // back to 60000 ms.
  const Case cases[] = {
      {1000ms, 2000ms}, {2000ms, 4000ms}, {16000ms, 32000ms}, {32000ms, 60000ms}, {60000ms, 60000ms},
      {0ms, 2ms},  // a zero pause still grows
  };
  for (const Case& c : cases) EXPECT_EQ(NextBackOffPause(c.pause, pauses), c.next) << c.pause.count();
  EXPECT_EQ(NextBackOffPause(5ms, {1ms, 0ms}), 1ms);  // never below a millisecond
}

TEST(BackOffRetry, TriesUntilTheAttemptSucceeds) {
  std::mutex lock;
  std::vector<int> attempts;
  std::vector<std::chrono::milliseconds> nextPauses;
  // The callback gets the attempt number, counting from 1, and the pause before the next attempt;
  // returning true ends the retrying.
  TBackOffRetry retry({1ms, 4ms}, [&](int AAttempt, std::chrono::milliseconds ANextPause) {
    std::lock_guard guard(lock);
    attempts.push_back(AAttempt);
    nextPauses.push_back(ANextPause);
    return AAttempt == 4;
  });
  // The attempts run on their own thread, so the test waits until it has finished.
  ASSERT_TRUE(WaitUntil([&] { return !retry.Running(); }, 10s));
  std::lock_guard guard(lock);
  EXPECT_EQ(attempts, (std::vector<int>{1, 2, 3, 4}));
  // Next pauses: 1 ms doubles to 2 and then 4, and stays at the 4 ms cap.
  EXPECT_EQ(nextPauses, (std::vector<std::chrono::milliseconds>{2ms, 4ms, 4ms, 4ms}));
}

TEST(BackOffRetry, AStopEndsThePause) {
  int attempts = 0;
  // A pause this long ends only through the stop (or the test's time-out).
  TBackOffRetry retry({std::chrono::hours(1), std::chrono::hours(1)}, [&](int, std::chrono::milliseconds) {
    ++attempts;
    return false;
  });
  EXPECT_TRUE(retry.Running());
  retry.Stop();
  EXPECT_FALSE(retry.Running());
  // No attempt ran, because the first one comes only after the first pause.
  EXPECT_EQ(attempts, 0);
}

// A link state with no password and no packet id that delivers nothing; it only lets the server
// request handler be built.
class NoLink : public ILinkState {
 public:
  TBytes ConnectionPassword() override { return {}; }
  std::string PacketId() override { return {}; }
  bool DeliverResponse(std::string_view, std::string) override { return false; }
};

class WebServerRetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TLogger::SetMainLevel(logFinest);
    // The holder keeps a port bound; a positive number shows it got one.
    ASSERT_GT(holder.Port(), 0);
  }

  // A server on the loopback address with the given retry pauses.
  std::unique_ptr<TWebServerModule> Server(TBackOffPauses APauses) {
    TWebServerContext context;
    context.ServerRequests = &serverRequests;
    context.UIRequests = &uiRequests;
    context.BindAddress = "127.0.0.1";
    context.RetryPauses = APauses;
    return std::make_unique<TWebServerModule>(std::move(context));
  }

  TUIRequestContext UIRequests() {
    TUIRequestContext context;
    context.Connector = &connector;
    context.Settings = &settings;
    context.ConsoleLocker = &console;
    return context;
  }

  // The events reported to the (simulated) system event log.
  std::vector<nlohmann::json> Events() const {
    std::vector<nlohmann::json> events;
    std::istringstream in(root.ReadFile("sim/eventlog.jsonl"));
    // One JSON object per line of the event-log file.
    for (std::string line; std::getline(in, line);) events.push_back(nlohmann::json::parse(line));
    return events;
  }

  TempRoot root;
  ScopedPlatform platform{root};
  TLogCapture log;
  TSettings settings;
  TLocker console;
  NoLink link;
  TServerRequestHandler serverRequests{link};
  TUIModuleConnector connector{TUIModuleConnectorContext{}};
  // Built from UIRequests(), which takes the addresses of connector, settings and console, so
  // those members must be declared above this one.
  TUIRequestHandler uiRequests{UIRequests()};
  PortHolder holder;
};

TEST_F(WebServerRetryTest, ListensOnceTheOtherProgramFreesThePort) {
  const int port = holder.Port();
  auto server = Server({5ms, 20ms});
  // While the port is held, the first call fails and leaves the server inactive with port 0.
  EXPECT_FALSE(server->StartOrKeepTrying(port));
  EXPECT_FALSE(server->Active());
  EXPECT_EQ(server->Port(), 0);

  // It keeps trying, quietly: one severe line and one event, whatever the attempts.
  const std::string still = "The web-server can not listen on port " + std::to_string(port) + " yet";
  // Waits for at least three "yet" lines, proof that several attempts have been made.
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto lines = log.Lines();
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(still); }) >=
               3;
      },
      10s));
  EXPECT_TRUE(server->WaitingForPort());
  EXPECT_FALSE(server->Active());
  EXPECT_FALSE(server->StartOrKeepTrying(port));  // already trying: no second retry, no second report
  auto lines = log.Lines();
  // The launch error is logged once, however many attempts follow.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("Error launching the web-server"); }),
            1);
  const auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["source"], "Kestrum Guard");
  EXPECT_NE(events[0]["text"].get<std::string>().find("cannot listen on port " + std::to_string(port)),
            std::string::npos)
      << events[0];

  // Freeing the port lets the next attempt bind it.
  holder.Release();
  ASSERT_TRUE(WaitUntil([&] { return server->Active(); }, 10s));
  EXPECT_FALSE(server->WaitingForPort());
  EXPECT_EQ(server->Port(), port);
  // Said once the attempt that made it listen returns.
  EXPECT_TRUE(WaitUntil(
      [&] { return log.AnyStartsWith("The web-server listens on port " + std::to_string(port) + " at last"); }, 10s));
  httplib::Client browser("127.0.0.1", port);
  const auto page = browser.Get("/");
  ASSERT_TRUE(page);
  // The root page answers with the local-link stub page.
  EXPECT_EQ(page->body, locallink::StubPage());
  // Listening at last adds no event.
  EXPECT_EQ(Events().size(), 1u);

  server->Stop();
  EXPECT_FALSE(server->Active());
  // After Stop nothing answers on the port.
  EXPECT_FALSE(httplib::Client("127.0.0.1", port).Get("/"));
}

TEST_F(WebServerRetryTest, AStopDuringThePauseEndsTheTrying) {
  auto server = Server({std::chrono::hours(1), std::chrono::hours(1)});
  // With the port held, the server falls back to retrying with hour-long pauses.
  EXPECT_FALSE(server->StartOrKeepTrying(holder.Port()));
  EXPECT_TRUE(server->WaitingForPort());
  // Would wait for the hour's pause if the stop did not wake it.
  server->Stop();
  EXPECT_FALSE(server->WaitingForPort());
  EXPECT_FALSE(server->Active());
}

TEST_F(WebServerRetryTest, APortThatDoesNotExistIsNotTriedAgain) {
  auto server = Server({1ms, 1ms});
  // 70000 is above the largest TCP port, 65535, so it is not retried and no event is logged.
  EXPECT_FALSE(server->StartOrKeepTrying(70000));
  EXPECT_FALSE(server->WaitingForPort());
  EXPECT_TRUE(Events().empty());
  // A free port is listened on at once.
  EXPECT_TRUE(server->StartOrKeepTrying(0));
  EXPECT_TRUE(server->Active());
  EXPECT_FALSE(server->WaitingForPort());
}

}  // namespace
}  // namespace kestrum
