// The websocket channel: the byte layouts of its short messages, the resource
// the station connects to, the connector against a websocket server on
// 127.0.0.1, and the ping loop in websocket mode.

// Asio uses standalone fences, which the thread sanitizer cannot model; its
// warning about them would stop a -Werror sanitizer build. First in the file, so
// it covers the standard headers too.
#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "service/serverlink/socket_connector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "common/crypto.h"
#include "common/logger.h"
#include "common/settings.h"
#include "service/serverlink/ping_server.h"
#include "service/serverlink/server_request.h"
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
using testing::TestWebsocketServer;
using testing::TLogCapture;
using testing::VirtualClock;

// The same packet id in two forms: 32 hex digits as text, and below as the 16 bytes they spell,
// two digits per byte in order, so each layout test can compare the text form with the binary
// form.
const std::string kPacketId = "0123456789ABCDEF0123456789ABCDEF";
const TBytes kPacketIdBytes = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                               0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
// The connection password of these tests: it encrypts the check and sm parameters and every
// packet, Connect registers the same text in the fake link state, and the scripted registration
// answer hands it back as communicate_password.
const TBytes kPassword = ToBytes("link-key");

// Takes the head by value so it can append to its own copy and return that; the tests use it to
// build a 16-byte id followed by a short tail.
TBytes Concat(TBytes AHead, const TBytes& ATail) {
  AHead.insert(AHead.end(), ATail.begin(), ATail.end());
  return AHead;
}

// --- layouts -------------------------------------------------------------------

TEST(WebsocketMessages, PacketIdsAreTheHexTextOfSixteenBytes) {
  EXPECT_EQ(PacketIdToBytes(kPacketId), kPacketIdBytes);
  EXPECT_EQ(PacketIdFromBytes(kPacketIdBytes.data()), kPacketId);
  // Lowercase digits are accepted on input, while PacketIdFromBytes above gives uppercase text
  // back.
  EXPECT_EQ(PacketIdToBytes("0123456789abcdef0123456789abcdef"), kPacketIdBytes);
  // Empty text, 31 digits, 33 digits and a non-hex first digit are all turned into sixteen zero
  // bytes; the call returns a value and does not throw.
  for (const std::string bad : {"", "0123456789ABCDEF0123456789ABCDE", "0123456789ABCDEF0123456789ABCDEF0",
                                "G123456789ABCDEF0123456789ABCDEF"}) {
    EXPECT_EQ(PacketIdToBytes(bad), TBytes(16, 0)) << bad;
  }

  // Two fresh ids must differ and must be 32 uppercase hex digits; the round trip at the end holds
  // only because the output is uppercase, since PacketIdFromBytes writes uppercase.
  const std::string a = MakePacketId();
  const std::string b = MakePacketId();
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_EQ(a[12], '4');  // a version-4 GUID
  EXPECT_EQ(PacketIdFromBytes(PacketIdToBytes(a).data()), a);
}

TEST(WebsocketMessages, TheNoChangeMessageIsTheIdAndThreeLowOrderBytesOfTheCode) {
  struct Case {
    std::string code;
    TBytes tail;
  };
  const std::vector<Case> cases = {
      {"66051", {0x01, 0x02, 0x03}},     // 0x010203
      {"16909060", {0x02, 0x03, 0x04}},  // 0x01020304: the top byte does not fit
      {"0", {0, 0, 0}},
      {"255", {0, 0, 0xFF}},
      {"", {0, 0, 0}},
      {"12ab", {0, 0, 0}},
      {"-5", {0, 0, 0}},
  };
  // The code is read as decimal and only its low three bytes are kept, high byte first; empty,
  // "12ab" and "-5" all give three zero bytes, as the cases above list.
  for (const auto& c : cases) {
    EXPECT_EQ(BuildNoChangeMessage(kPacketId, c.code), Concat(kPacketIdBytes, c.tail)) << c.code;
  }
  // "short" is not a 32-digit id, so the id part falls back to sixteen zero bytes, just as
  // PacketIdToBytes does; the code part is unaffected.
  EXPECT_EQ(BuildNoChangeMessage("short", "66051"), Concat(TBytes(16, 0), {0x01, 0x02, 0x03}));
  // With the check above this pins kNoChangeMessageSize at 16 id bytes plus 3 code bytes, 19 in
  // all.
  EXPECT_EQ(BuildNoChangeMessage(kPacketId, "66051").size(), kNoChangeMessageSize);
}

// --- the target ----------------------------------------------------------------

// The query parameter's values, in order.
std::vector<std::string> QueryValues(const std::string& AResource, const std::string& AName) {
  // Values are returned raw, with no percent-decoding. Example: "/g?x=1&y=2&x=3" with name "x"
  // gives {"1", "3"}.
  std::vector<std::string> values;
  // Without a '?', find gives npos and npos + 1 wraps to 0, so the whole text is taken as the
  // query.
  const std::string query = AResource.substr(AResource.find('?') + 1);
  std::size_t start = 0;
  // The test is <= so that an empty part after a trailing '&' is still visited; end is clamped to
  // the size for the last part, which has no '&' after it.
  while (start <= query.size()) {
    const std::size_t end = std::min(query.find('&', start), query.size());
    const std::string part = query.substr(start, end - start);
    // rfind at position 0 is a prefix test, so "mac=" does not match inside "sm=...".
    if (part.rfind(AName + "=", 0) == 0) values.push_back(part.substr(AName.size() + 1));
    start = end + 1;
  }
  return values;
}

// A check value back to its plain text: "+" is the only Base64 character that is encoded.
std::string DecryptParameter(std::string AValue) {
  // Each search starts again from the front; a '+' put in cannot form a new "%2B", so the loop
  // ends.
  for (std::size_t at; (at = AValue.find("%2B")) != std::string::npos;) AValue.replace(at, 3, "+");
  return BytesToString(TCrypto::Decrypt(TBase64::DecodeBase64(AValue), kPassword));
}

TEST(WebsocketTarget, TheGuardUrlGivesHostPortAndResource) {
  struct Case {
    std::string url;
    std::string host;
    std::string port;
    bool secure;
    std::string path;
  };
  // The scheme is matched in any case, the port defaults to 443 for https and 80 for http, and the
  // resource path is the URL's path with "7" appended.
  const std::vector<Case> cases = {
      {"https://host/ctx/guard", "host", "443", true, "/ctx/guard7"},
      {"http://host/ctx/guard", "host", "80", false, "/ctx/guard7"},
      {"http://10.0.0.5:8080/kestrum/guard", "10.0.0.5", "8080", false, "/kestrum/guard7"},
      {"HTTPS://lab:8443/guard", "lab", "8443", true, "/guard7"},
  };
  const std::vector<std::string> macs = {"00:1A:2B:3C:4D:5E", "00:1A:2B:3C:4D:5F"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Two MACs are passed, so the resource must carry both as mac values in order and both again
    // as sm values, each of which decrypts to its MAC.
    const TWebsocketTarget target = BuildWebsocketTarget(c.url, "LAB-07", macs, kPassword);
    EXPECT_EQ(target.Host, c.host);
    EXPECT_EQ(target.Port, c.port);
    EXPECT_EQ(target.Secure, c.secure);
    const std::string& resource = target.Resource;
    EXPECT_EQ(resource.rfind(c.path + "?hostname=LAB-07&check=", 0), 0u) << resource;
    ASSERT_EQ(QueryValues(resource, "check").size(), 1u);
    EXPECT_EQ(DecryptParameter(QueryValues(resource, "check")[0]), "LAB-07");
    EXPECT_EQ(QueryValues(resource, "mac"), macs);
    const auto sm = QueryValues(resource, "sm");
    ASSERT_EQ(sm.size(), 2u);
    EXPECT_EQ(DecryptParameter(sm[0]), macs[0]);
    EXPECT_EQ(DecryptParameter(sm[1]), macs[1]);
    // The order: hostname, check, the MAC parameters, then the encrypted MACs.
    EXPECT_LT(resource.find("&mac="), resource.find("&sm="));
  }
}

TEST(WebsocketTarget, NoAdaptersAndAnUnusualNameStillGiveAWellFormedResource) {
  // No adapters, and a host name with a space and a plus: both are percent-encoded in the hostname
  // parameter, yet the check value still decrypts to the raw name.
  const TWebsocketTarget target = BuildWebsocketTarget("http://lab/guard", "LAB 07+", {}, kPassword);
  const std::string& resource = target.Resource;
  EXPECT_EQ(resource.rfind("/guard7?hostname=LAB%2007%2B&check=", 0), 0u) << resource;
  // The check parameter is followed by '&' even when no MAC parameters come after it.
  EXPECT_EQ(resource.back(), '&');
  EXPECT_EQ(resource.find("sm="), std::string::npos);
  EXPECT_EQ(DecryptParameter(QueryValues(resource, "check")[0]), "LAB 07+");
  // A text with no scheme is rejected with an exception rather than giving a target.
  EXPECT_THROW(BuildWebsocketTarget("not a url", "LAB-07", {}, kPassword), std::exception);
}

// --- the connector ---------------------------------------------------------------

class WebsocketTest : public ::testing::Test {
 protected:
  // Finest logging lets the tests find low-level lines; station.json names the station LAB-07 with
  // one adapter, whose MAC the target at 689 must carry; the URL points at the local test server
  // under /kestrum.
  void SetUp() override {
    TLogger::SetMainLevel(logFinest);
    root.WriteFile("sim/station.json",
                   R"({"computer_name": "LAB-07", "adapters": [{"name": "eth0", "mac": "00:1A:2B:3C:4D:5E", "pci": true, "up": true}]})");
    settings.SetServerUrl("http://127.0.0.1:" + std::to_string(server.Port()) + "/kestrum");
    settings.SetUseWebsockets(true);
    settings.SetWebsocketTimeout(3000);
  }
  // Every step is needed: a previous test step may have set stopping, and without a password or
  // the reconnect request RefreshState opens nothing, as the test at 711 shows.
  void Connect() {
    connector.SetStopping(false);
    state.Register("link-key");
    connector.SetNeedToReconnect(true);
    connector.RefreshState();
    ASSERT_TRUE(connector.GetConnected());
  }

  // Members are built in this order and destroyed in reverse, so the connector, built from
  // settings, state and requests, exists only while they do and is torn down first.
  TempRoot root;
  ScopedPlatform platform{root};
  TLogCapture log;
  TestWebsocketServer server;
  TSettings settings;
  TSyncEvent event;
  TSyncEvent answerEvent;
  FakeLinkState state{answerEvent};
  TServerRequestHandler requests{state};
  TSocketConnector connector{settings, state, requests};
};

// A short answer is a 16-byte id and one code byte. One whose id is not the current packet's is
// logged and dropped, with no response and no event; the matching one is delivered as the response
// and sets answerEvent. Neither produces bytes to send back.
TEST_F(WebsocketTest, ShortAnswersCountOnlyForTheCurrentPacket) {
  state.SetCurrentPacketId(kPacketId);
  EXPECT_TRUE(connector.HandleBinaryData(Concat(TBytes(16, 0xEE), {0xF2})).empty());
  EXPECT_EQ(state.ReceivedResponse(), "");
  EXPECT_FALSE(answerEvent.IsSet());
  EXPECT_TRUE(log.AnyContains("Received websocket short answer with id EEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEE"));
  EXPECT_TRUE(log.AnyContains("Unexpected response id"));

  EXPECT_TRUE(connector.HandleBinaryData(Concat(kPacketIdBytes, {0xF2})).empty());
  EXPECT_EQ(state.ReceivedResponse(), "\xF2");
  EXPECT_TRUE(answerEvent.IsSet());
}

TEST_F(WebsocketTest, TheConnectorOpensTheResourceAndAnswersPushedCommands) {
  Connect();
  ASSERT_EQ(server.Targets().size(), 1u);
  const std::string target = server.Targets()[0];
  EXPECT_EQ(target.rfind("/kestrum/guard7?hostname=LAB-07&check=", 0), 0u) << target;
  EXPECT_NE(target.find("&mac=00:1A:2B:3C:4D:5E&sm="), std::string::npos) << target;
  EXPECT_TRUE(log.AnyContains("Websocket opened"));

  requests.SetCommandHandler([](const pugi::xml_document& ARequest, const std::string&) {
    return "<response id=\"" + std::string(ARequest.document_element().attribute("id").value()) +
           "\"><result>success</result></response>";
  });
  // Push reaches only connections the server has already recorded, which can lag the client's own
  // view of the upgrade.
  ASSERT_TRUE(server.WaitConnections(1));
  // The connector decrypts the pushed command with the connection password, runs the command
  // handler, which echoes the id attribute, and sends the encrypted reply the server collects.
  server.Push(TCrypto::Encrypt(ToBytes("<command id=\"9\"><name>get_mac</name></command>"), kPassword));
  ASSERT_TRUE(server.WaitReceived(1));
  EXPECT_EQ(BytesToString(TCrypto::Decrypt(server.Received()[0], kPassword)),
            "<response id=\"9\"><result>success</result></response>");
  EXPECT_TRUE(log.AnyContains("result size "));

  // A failed exchange closes it.
  connector.SetNeedToReconnect(false);
  // With no reconnect request, RefreshState closes the open websocket, and sending afterwards
  // fails.
  connector.RefreshState();
  EXPECT_FALSE(connector.GetConnected());
  EXPECT_FALSE(connector.SendData({1, 2, 3}));
  EXPECT_TRUE(log.AnyContains("Websocket closed with unknown reason"));
}

TEST_F(WebsocketTest, NothingIsOpenedOutsideWebsocketModeOrWithoutAPassword) {
  connector.SetNeedToReconnect(true);
  connector.RefreshState();  // no connection password yet
  EXPECT_FALSE(connector.GetConnected());
  state.Register("link-key");
  settings.SetUseWebsockets(false);
  connector.RefreshState();
  EXPECT_FALSE(connector.GetConnected());
  EXPECT_FALSE(server.WaitConnections(1, 200ms));
}

// The disconnect is noticed asynchronously, hence the poll for up to 5 s; the reconnect request
// set by Connect is still on, so the next refresh opens a second connection.
TEST_F(WebsocketTest, ALostServerIsNoticedAndTheNextRefreshReconnects) {
  Connect();
  // The server's side of the upgrade may finish just after the client's.
  ASSERT_TRUE(server.WaitConnections(1));
  server.Disconnect();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (connector.GetConnected() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(connector.GetConnected());
  connector.RefreshState();
  EXPECT_TRUE(connector.GetConnected());
  EXPECT_TRUE(server.WaitConnections(2));
}

TEST_F(WebsocketTest, FailedConnectionsAreLoggedAndBounded) {
  state.Register("link-key");
  connector.SetNeedToReconnect(true);

  // A TLS client against a plain server.
  settings.SetServerUrl("https://127.0.0.1:" + std::to_string(server.Port()) + "/kestrum");
  connector.RefreshState();
  EXPECT_FALSE(connector.GetConnected());
  EXPECT_TRUE(log.AnyContains("Start web socket connection exception "));

  // A server that takes the connection and never answers the upgrade: stopping
  // abandons the attempt long before its time-out.
  namespace asio = boost::asio;
  // The acceptor listens but is never run, so the TCP connect completes and the upgrade request is
  // never answered; with a 60000 time-out only stopping can end the attempt, which therefore runs
  // on its own thread.
  asio::io_context io;
  asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  settings.SetServerUrl("http://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/kestrum");
  settings.SetWebsocketTimeout(60000);
  std::atomic<bool> done{false};
  std::thread attempt([&] {
    connector.RefreshState();
    done = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(done.load());
  const auto before = std::chrono::steady_clock::now();
  connector.SetStopping(true);
  attempt.join();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_FALSE(connector.GetConnected());
}

// --- the loop in websocket mode ------------------------------------------------------

class WebsocketLoopTest : public WebsocketTest {
 protected:
  // How the server answers a state packet.
  enum class TReply { Response, NoChange, WrongId, Banned, Silent };

  // A message of exactly kNoChangeMessageSize bytes is read as a no-change message whose first 16
  // bytes are the id; any other is decrypted and the id taken between the first id=" and the next
  // quote. The reply mode then picks a full encrypted response, a short 0xF2 or 0xF3 answer under
  // that id, a 0xF2 under a foreign id, or nothing.
  void SetUp() override {
    WebsocketTest::SetUp();
    server.SetHandler([this](const TBytes& AMessage) -> std::vector<TBytes> {
      std::string id;
      if (AMessage.size() == kNoChangeMessageSize) {
        id = PacketIdFromBytes(AMessage.data());
      } else {
        const std::string packet = BytesToString(TCrypto::Decrypt(AMessage, kPassword));
        const auto at = packet.find("id=\"") + 4;
        id = packet.substr(at, packet.find('"', at) - at);
      }
      switch (reply.load()) {
        case TReply::Response:
          return {TCrypto::Encrypt(ToBytes(ResponseFor(id)), kPassword)};
        case TReply::NoChange:
          return {Concat(PacketIdToBytes(id), {0xF2})};
        case TReply::WrongId:
          return {Concat(TBytes(16, 0xAB), {0xF2})};
        case TReply::Banned:
          return {Concat(PacketIdToBytes(id), {0xF3})};
        case TReply::Silent:
          break;
      }
      return {};
    });
    // One HTTP registration answer, unlocked, carrying link-key as the connection password, for
    // the loop test that starts with the websocket closed.
    scripted.Registrations({{"<answer><control_state><lock_status>unlocked</lock_status><settings>"
                             "<communicate_password>link-key</communicate_password></settings></control_state>"
                             "</answer>",
                             rrOk}});
  }

  static std::string ResponseFor(const std::string& AId) {
    return "<response id=\"" + AId + "\"><control_state><lock_status>unlocked</lock_status></control_state></response>";
  }

  // A short error pause keeps failed rounds from slowing the tests; HTTP calls go to the scripted
  // server.
  TPingServerContext Context() {
    TPingServerContext context{.Settings = settings,
                               .State = state,
                               .Connector = connector,
                               .Event = event,
                               .ResponseReceivedEvent = answerEvent};
    context.Communicator = scripted.Communicator();
    context.ErrorPause = 10ms;
    return context;
  }
  // The virtual clock lets the loop run exactly ARounds rounds. The connection is read before Stop
  // because stopping closes the websocket, as 914 shows, so a later read would always be false.
  void RunRounds(std::size_t ARounds) {
    clock = std::make_unique<VirtualClock>(ARounds);
    TPingServerContext context = Context();
    context.Clock = clock->Clock();
    TPingServerThread loop(std::move(context));
    loop.Start();
    ASSERT_TRUE(clock->WaitRounds());
    connectedAfterRounds = connector.GetConnected();
    loop.Stop();
  }

  std::atomic<TReply> reply{TReply::Response};
  bool connectedAfterRounds = false;
  ScriptedServer scripted;
  std::unique_ptr<VirtualClock> clock;
};

TEST_F(WebsocketLoopTest, WithTheWebsocketDownTheStationRegistersAgainAndReopensIt) {
  // Registered but not connected, so the first round finds no websocket.
  state.Register("link-key");
  RunRounds(3);

  // Round 1 fails for want of a websocket, round 2 registers over HTTP (and
  // opens the websocket), round 3 exchanges the packet on it.
  EXPECT_TRUE(log.AnyContains("websocket not connected"));
  // Only the registration used HTTP; the state packet went over the websocket.
  const auto calls = scripted.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Kind, "register");
  ASSERT_EQ(server.Received().size(), 1u);
  const std::string packet = BytesToString(TCrypto::Decrypt(server.Received()[0], kPassword));
  const auto at = packet.find("id=\"") + 4;
  const std::string id = packet.substr(at, 32);
  EXPECT_TRUE(log.AnyContains("Commandid=" + id));
  EXPECT_TRUE(log.AnyContains("Found response packet with id " + id));
  // The registration answer, then the full answer delivered for this packet.
  const auto processed = state.Processed();
  // The registration answer is processed first, then the full response to the packet.
  ASSERT_EQ(processed.size(), 2u);
  EXPECT_EQ(processed[1], ResponseFor(id));
}

TEST_F(WebsocketLoopTest, ShortAnswersDecideTheRound) {
  struct Case {
    TReply reply;
    bool noChangePacket;
    std::string expectedLog;
    bool failed;
  };
  const std::vector<Case> cases = {
      {TReply::NoChange, true, "\"No Change\"", false},
      {TReply::NoChange, false, "\"No Change\"", false},
      // Another packet's answer is ignored: the round ends by time-out.
      {TReply::WrongId, false, "Wait timeout on websocket for server response", true},
      // A banned station is only an error on this channel.
      {TReply::Banned, false, "Server connection error - rrError", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expectedLog);
    log.Clear();
    // Failing cases wait for an answer that never comes, so a short time-out keeps each round
    // quick.
    settings.SetWebsocketTimeout(c.failed ? 300 : 3000);
    // Each case starts on a fresh websocket, since a failed case closes it.
    connector.DropConnection();
    Connect();
    const std::size_t before = server.Received().size();
    // With the no-change flag on, the packet goes as a 19-byte message whose tail is 66051 in
    // three bytes, 01 02 03.
    state.SetNoChange(c.noChangePacket, "66051");
    reply = c.reply;
    RunRounds(1);

    ASSERT_EQ(server.Received().size(), before + 1);
    const TBytes sent = server.Received().back();
    if (c.noChangePacket) {
      ASSERT_EQ(sent.size(), kNoChangeMessageSize);
      EXPECT_TRUE(log.AnyContains("Commandid=" + PacketIdFromBytes(sent.data())));
      EXPECT_EQ(TBytes(sent.begin() + 16, sent.end()), (TBytes{0x01, 0x02, 0x03}));
    } else {
      EXPECT_NE(sent.size(), kNoChangeMessageSize);
    }
    EXPECT_TRUE(log.AnyContains(c.expectedLog));
    EXPECT_EQ(log.AnyContains("Server connection error - "), c.failed);
    // The 0xF3 answer is reported as rrError, never rrStationBanned.
    EXPECT_FALSE(log.AnyContains("rrStationBanned"));
    if (c.reply == TReply::WrongId) {
      EXPECT_TRUE(log.AnyContains("Unexpected response id"));
    }
    // A failed exchange closes the websocket; a good one keeps it.
    EXPECT_EQ(connectedAfterRounds, !c.failed);
  }
}

TEST_F(WebsocketLoopTest, StopEndsTheWaitForAnAnswer) {
  settings.SetWebsocketTimeout(60000);
  Connect();
  reply = TReply::Silent;
  // The real clock, so the loop really blocks in its wait for an answer; the short sleep after the
  // packet arrives lets it get there before Stop.
  TPingServerThread loop(Context());  // the real clock
  loop.Start();
  ASSERT_TRUE(server.WaitReceived(1));
  std::this_thread::sleep_for(50ms);
  const auto before = std::chrono::steady_clock::now();
  loop.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_FALSE(connector.GetConnected());
  // Stopping decides nothing about the link.
  EXPECT_EQ(state.Resets(), 0);
}

}  // namespace
}  // namespace kestrum
