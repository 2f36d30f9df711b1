// The bounds of the service's listeners, on the real HTTP server: a request the
// listener does not take, or whose body it cannot hold, is refused from its
// header before a byte of the body is sent; a request must be read whole within
// its deadline however its bytes trickle in; a peer holds only a few
// connections; the bodies in flight share one budget.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/settings.h"
#include "service/control/locker.h"
#include "service/localserver/ui_module_connector.h"
#include "service/localserver/ui_request.h"
#include "service/localserver/web_server.h"
#include "service/serverlink/server_request.h"
#include "tests/support/child_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/raw_http.h"
#include "tests/support/temp_root.h"

namespace kestrum {
namespace {

using namespace std::chrono_literals;
using testing::AnswerStatus;
using testing::RawConnection;
using testing::ScopedPlatform;
using testing::TempRoot;
using testing::TLogCapture;
using testing::WaitUntil;

// A station without a connection password: a server command that gets through
// is answered with an empty body.
class NoLinkState : public ILinkState {
 public:
  TBytes ConnectionPassword() override { return {}; }
  std::string PacketId() override { return {}; }
  bool DeliverResponse(std::string_view, std::string) override { return false; }
};

std::string Post(std::size_t ALength, const std::string& AHeaders = "") {
  return "POST / HTTP/1.1\r\nHost: station\r\n" + AHeaders + "Content-Length: " + std::to_string(ALength) + "\r\n\r\n";
}

class ServerBoundsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TUIModuleConnectorContext context;
    context.ProgramPath = root / "opt/kestrum/stationdesk";
    connector = std::make_unique<TUIModuleConnector>(std::move(context));
    TUIRequestContext requests;
    requests.Connector = connector.get();
    requests.Settings = &settings;
    requests.ConsoleLocker = &console;
    uiRequests = std::make_unique<TUIRequestHandler>(std::move(requests));
  }

  // The listener on 127.0.0.1 and a port of its own; its port.
  int Start(TListenerKind AKind, const THttpBounds& ABounds) {
    TWebServerContext context;
    context.Kind = AKind;
    context.ServerRequests = &serverRequests;
    context.UIRequests = uiRequests.get();
    context.BindAddress = "127.0.0.1";
    context.Bounds = ABounds;
    servers.push_back(std::make_unique<TWebServerModule>(std::move(context)));
    EXPECT_TRUE(servers.back()->Start(0));
    return servers.back()->Port();
  }

  static THttpBounds Bounds() {
    THttpBounds bounds;
    bounds.RequestDeadline = 10s;
    bounds.MaxHeader = 4096;
    bounds.MaxBody = 64 * 1024;
    bounds.BodyBudget = 96 * 1024;
    bounds.MaxConnectionsPerPeer = 8;
    return bounds;
  }

  TempRoot root;
  ScopedPlatform platform{root};
  TSettings settings;
  TLocker console;
  NoLinkState link;
  TServerRequestHandler serverRequests{link};
  std::unique_ptr<TUIModuleConnector> connector;
  std::unique_ptr<TUIRequestHandler> uiRequests;
  std::vector<std::unique_ptr<TWebServerModule>> servers;
};

TEST_F(ServerBoundsTest, RequestsAreRefusedFromTheirHeaderBeforeTheBodyComes) {
  const int commandPort = Start(TListenerKind::CommandPort, Bounds());
  THttpBounds linkBounds = Bounds();
  linkBounds.MaxBody = 1024;
  const int localLink = Start(TListenerKind::LocalLink, linkBounds);
  const std::string credentials = "Authorization: Basic S2VzdHJ1bVVJOjI=\r\n";  // KestrumUI:2
  struct Case {
    const char* name;
    int port;
    std::string head;
    int status;
  };
  const Case cases[] = {
      {"credentials on the command port", commandPort, Post(100, credentials), 403},
      {"a body over the cap", commandPort, Post(64 * 1024 + 1), 413},
      {"a chunked body", commandPort, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 411},
      {"a body to the end of the connection", commandPort, "POST / HTTP/1.1\r\nHost: station\r\n\r\n", 411},
      {"a compressed body", commandPort, Post(100, "Content-Encoding: gzip\r\n"), 415},
      {"a length that is no number", commandPort, "POST / HTTP/1.1\r\nContent-Length: 1e3\r\n\r\n", 400},
      {"two lengths", commandPort, "POST / HTTP/1.1\r\nContent-Length: 9\r\nContent-Length: 9\r\n\r\n", 400},
      {"a header over its cap", commandPort, "GET / HTTP/1.1\r\nX-Pad: " + std::string(5000, 'x') + "\r\n\r\n", 400},
      {"a server command on the local link", localLink, Post(100), 403},
      {"over the link's cap", localLink, Post(1025, credentials), 413},
  };
  TLogCapture log;
  for (const Case& c : cases) {
    RawConnection connection(c.port);
    ASSERT_TRUE(connection.Connected()) << c.name;
    connection.Send(c.head);
    const std::string answer = connection.ReadUntilClosed(10s);
    EXPECT_EQ(AnswerStatus(answer), c.status) << c.name << ": " << answer;
  }
  // None of them reached the routing of a body.
  EXPECT_FALSE(log.Has("Received web-request"));
}

TEST_F(ServerBoundsTest, ARequestTricklingInIsCutOffAtItsDeadline) {
  THttpBounds bounds = Bounds();
  bounds.RequestDeadline = 1s;
  const int port = Start(TListenerKind::CommandPort, bounds);
  TLogCapture log;
  RawConnection slow(port);
  ASSERT_TRUE(slow.Connected());
  // A byte every 250 ms never waits long enough for a read to time out.
  const std::string head = "GET / HTTP/1.1\r\nX-Slow: " + std::string(200, 'x');
  std::size_t sent = 0;
  while (sent < head.size() && slow.Send(head.substr(sent, 1)) && !slow.ClosedWithin(250ms)) ++sent;
  EXPECT_LT(sent, head.size()) << "the connection outlived its deadline";
  EXPECT_TRUE(log.AnyContains("its request was not read within 1000 ms"));
}

TEST_F(ServerBoundsTest, AStopEndsTheConnectionsItHoldsWithoutWaitingForTheirDeadline) {
  THttpBounds bounds = Bounds();
  bounds.RequestDeadline = std::chrono::hours(1);
  const int port = Start(TListenerKind::CommandPort, bounds);
  RawConnection held(port);
  ASSERT_TRUE(held.Connected());
  held.Send("GET / HTTP/1.1\r\n");
  // Waiting out the deadline, the stop would outlast the test's time.
  servers.back()->Stop();
  EXPECT_TRUE(held.ClosedWithin(10s));
}

TEST_F(ServerBoundsTest, APeerHoldsOnlyAFewConnections) {
  THttpBounds bounds = Bounds();
  bounds.RequestDeadline = 60s;
  bounds.MaxConnectionsPerPeer = 2;
  const int port = Start(TListenerKind::CommandPort, bounds);
  std::vector<std::unique_ptr<RawConnection>> connections;
  for (int i = 0; i < 3; ++i) connections.push_back(std::make_unique<RawConnection>(port));
  // Whichever the server took last is answered at once, without its request
  // being waited for; the other two are held.
  auto refused = connections.end();
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (auto it = connections.begin(); it != connections.end(); ++it) {
          if ((*it)->ClosedWithin(10ms)) refused = it;
        }
        return refused != connections.end();
      },
      10s));
  EXPECT_EQ(AnswerStatus((*refused)->ReadUntilClosed(1s)), 503);
  connections.erase(refused);
  for (const auto& held : connections) EXPECT_FALSE(held->ClosedWithin(100ms));

  // A held connection ends: the peer may have another.
  connections.pop_back();
  std::string answer;
  ASSERT_TRUE(WaitUntil(
      [&] {
        RawConnection again(port);
        again.Send("GET / HTTP/1.1\r\n\r\n");
        answer = again.ReadUntilClosed(5s);
        return AnswerStatus(answer) == 200;
      },
      20s))
      << answer;
  EXPECT_NE(answer.find("Bad request"), std::string::npos);
}

TEST_F(ServerBoundsTest, TheBodiesInFlightShareOneBudget) {
  const int port = Start(TListenerKind::CommandPort, Bounds());
  const std::size_t length = 60 * 1024;  // two do not fit the budget of 96 KiB
  RawConnection a(port);
  RawConnection b(port);
  ASSERT_TRUE(a.Connected() && b.Connected());
  a.Send(Post(length));
  b.Send(Post(length));
  // Whichever header came second is refused at once; the other waits for its body.
  RawConnection* refused = nullptr;
  ASSERT_TRUE(WaitUntil(
      [&] {
        if (a.ClosedWithin(10ms)) refused = &a;
        if (b.ClosedWithin(10ms)) refused = &b;
        return refused != nullptr;
      },
      10s));
  EXPECT_EQ(AnswerStatus(refused->ReadUntilClosed(1s)), 503);
  RawConnection& admitted = refused == &a ? b : a;
  EXPECT_FALSE(admitted.ClosedWithin(200ms));
  admitted.Send(std::string(length, 'x'));
  EXPECT_EQ(AnswerStatus(admitted.ReadUntilClosed(10s)), 200);

  // Its body is given back to the budget with the exchange.
  RawConnection next(port);
  next.Send(Post(length) + std::string(length, 'x'));
  EXPECT_EQ(AnswerStatus(next.ReadUntilClosed(10s)), 200);
}

}  // namespace
}  // namespace kestrum
