// The head of the server's requests: the delayed answer to the station's own
// packet, the hand-over of commands and the encryption of their replies, and
// every kind of bad request answered with nothing.

// Asio uses standalone fences, which the thread sanitizer cannot model; its
// warning about them would stop a -Werror sanitizer build. First in the file, so
// it covers the standard headers too.
#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "service/serverlink/server_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/crypto.h"
#include "common/logger.h"
#include "service/host/sync_event.h"
#include "common/xml_input.h"
#include "tests/support/log_capture.h"
#include "tests/support/nested_xml.h"
#include "tests/unit/service/serverlink_fakes.h"

namespace kestrum {
namespace {

using testing::FakeLinkState;
using testing::NestedElements;
using testing::TLogCapture;
using testing::UnclosedElements;

// The link key that the fake state registers in SetUp. Requests made with it decrypt, and replies
// are encrypted with it.
const TBytes kPassword = ToBytes("link-key");
// The id of the packet the station is waiting on. Only a response carrying this id is delivered.
const std::string kPacketId = "0123456789ABCDEF0123456789ABCDEF";

// Encrypts a request text the way a server sharing the key would send it; a different key gives
// one that fails to decrypt.
TBytes Encrypted(const std::string& AText, const TBytes& APassword = kPassword) {
  return TCrypto::Encrypt(ToBytes(AText), APassword);
}

class ServerRequestTest : public ::testing::Test {
 protected:
  // Sets the finest log level so the handler's "Request is:" and packet lines reach the capture.
  // The command handler records "name|text" and returns the reply member, so a test can change the
  // reply before the next request.
  void SetUp() override {
    TLogger::SetMainLevel(logFinest);
    state.Register("link-key");
    state.SetCurrentPacketId(kPacketId);
    handler.SetCommandHandler([this](const pugi::xml_document& ARequest, const std::string& AText) {
      commands.push_back(std::string(ARequest.document_element().child_value("name")) + "|" + AText);
      return reply;
    });
  }

  TLogCapture log;
  // Declared before state, because members are built in order and FakeLinkState takes this event
  // by reference.
  TSyncEvent answerEvent;
  FakeLinkState state{answerEvent};
  TServerRequestHandler handler{state};
  std::vector<std::string> commands;
  std::string reply = "<response id=\"7\"><result>success</result></response>";
};

TEST_F(ServerRequestTest, AResponseIsDeliveredOnlyForTheCurrentPacket) {
  struct Case {
    std::string id;
    bool delivered;
  };
  // The current id is delivered and sets the event; any other id, or an empty one, is logged as
  // unexpected and dropped. Each case is answered with no bytes and reaches no command.
  for (const Case& c : {Case{kPacketId, true}, Case{"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", false}, Case{"", false}}) {
    SCOPED_TRACE(c.id);
    log.Clear();
    state.SetCurrentPacketId(kPacketId);
    answerEvent.ResetEvent();
    const std::string text = "<response id=\"" + c.id + "\"><control_state><lock_status>locked</lock_status>"
                             "</control_state></response>";
    EXPECT_TRUE(handler.DoHandleServerRequest(Encrypted(text)).empty());
    EXPECT_EQ(state.ReceivedResponse(), c.delivered ? text : "");
    EXPECT_EQ(answerEvent.IsSet(), c.delivered);
    EXPECT_TRUE(log.AnyContains("Found response packet with id " + c.id));
    EXPECT_EQ(log.AnyContains("Unexpected response with id " + c.id), !c.delivered);
    EXPECT_TRUE(commands.empty());
  }
  // HTTP mode has no packet id: nothing can match.
  state.SetCurrentPacketId("");
  EXPECT_TRUE(handler.DoHandleServerRequest(Encrypted("<response id=\"\"/>")).empty());
  EXPECT_EQ(state.ReceivedResponse(), "");
}

TEST_F(ServerRequestTest, ACommandGoesToTheHandlerAndItsReplyIsEncrypted) {
  const std::string text = "<command id=\"7\"><name>get_mac</name></command>";
  // The reply is decrypted with the same key. The handler sees the element name and the full
  // decrypted text.
  const TBytes answer = handler.DoHandleServerRequest(Encrypted(text));
  ASSERT_FALSE(answer.empty());
  EXPECT_EQ(BytesToString(TCrypto::Decrypt(answer, kPassword)), reply);
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0], "get_mac|" + text);

  // No reply text: nothing is written.
  reply.clear();
  EXPECT_TRUE(handler.DoHandleServerRequest(Encrypted(text)).empty());
  // No command handler yet: every command is answered with nothing.
  TServerRequestHandler bare(state);
  EXPECT_TRUE(bare.DoHandleServerRequest(Encrypted(text)).empty());
}

TEST_F(ServerRequestTest, BadRequestsAreAnsweredWithNothingAndReachNoCommand) {
  const TBytes good = Encrypted("<command><name>get_mac</name></command>");
  // Dropping 3 bytes leaves a length that is not a whole number of blocks. Flipping bits of the
  // last byte damages the padding of the final block.
  TBytes truncated(good.begin(), good.end() - 3);
  TBytes badPadding = good;
  badPadding.back() ^= 0x5A;
  struct Case {
    std::string name;
    TBytes request;
  };
  const std::vector<Case> cases = {
      {"empty", {}},
      {"not whole blocks", truncated},
      {"damaged last block", badPadding},
      {"other key", Encrypted("<command><name>get_mac</name></command>", ToBytes("another-key"))},
      {"invalid UTF-8", Encrypted("<command><name>\xC3\x28</name></command>")},
      {"not XML", Encrypted("get_mac please")},
      {"one byte", {0xF2}},
      {"too large", TBytes(TServerRequestHandler::kMaxRequestSize + 16, 0x41)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(handler.DoHandleServerRequest(c.request).empty());
  }
  EXPECT_TRUE(commands.empty());
  // Decryption succeeds for the invalid UTF-8 case, and the text check is what refuses it, as the
  // log line shows.
  EXPECT_TRUE(log.AnyContains("Server request could not be decrypted: Invalid UTF-8"));
}

TEST_F(ServerRequestTest, NothingIsHandledWithoutAConnectionPassword) {
  // Clears the connection password. A request encrypted with the empty key is then refused before
  // any decryption is attempted.
  state.ResetApplication();
  // What a client knowing only the public default key would send.
  const TBytes request = Encrypted("<command><name>shutdown_station</name></command>", {});
  EXPECT_TRUE(handler.DoHandleServerRequest(request).empty());
  EXPECT_TRUE(commands.empty());
  EXPECT_TRUE(log.AnyContains("the station has no connection password"));
}

TEST_F(ServerRequestTest, AFailingCommandIsLoggedAndAnsweredWithNothing) {
  handler.SetCommandHandler([](const pugi::xml_document&, const std::string&) -> std::string {
    throw std::runtime_error("no such session");
  });
  // The exception stays inside the handler: it is logged with its message and the request is
  // answered with nothing.
  EXPECT_TRUE(handler.DoHandleServerRequest(Encrypted("<command><name>logout_station</name></command>")).empty());
  EXPECT_TRUE(log.AnyContains("webserver exception no such session"));
}

TEST_F(ServerRequestTest, LoggedRequestsCarryNoSecrets) {
  const std::string text =
      "<command><name>set_state</name><control_state><settings>"
      "<communicate_password>c2VjcmV0LWtleQ==</communicate_password><password_hash>aGFzaA==</password_hash>"
      "</settings></control_state><login Password=\"hunter2\">alice</login></command>";
  handler.DoHandleServerRequest(Encrypted(text));
  ASSERT_TRUE(log.AnyContains("Request is: "));
  for (const auto& line : log.Lines()) {
    EXPECT_EQ(line.find("c2VjcmV0LWtleQ=="), std::string::npos) << line;
    EXPECT_EQ(line.find("aGFzaA=="), std::string::npos) << line;
    EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
  }
  // Secret elements and attributes are masked, while ordinary text such as the login name stays.
  // Text that is not XML is replaced by its length, so "password=hunter2" (16 characters) becomes
  // the placeholder shown.
  const std::string redacted = RedactSecrets(text);
  EXPECT_NE(redacted.find("<communicate_password>***</communicate_password>"), std::string::npos);
  EXPECT_NE(redacted.find("alice"), std::string::npos);
  EXPECT_EQ(RedactSecrets("password=hunter2"), "<16 characters that are not XML>");
}

// Nested too deeply, a request is refused as one that is not XML, in the log's
// copy too (the redaction walks the whole tree): no command, no delivered answer.
TEST_F(ServerRequestTest, DeeplyNestedRequestsAreRefusedAsNotXml) {
  constexpr std::size_t kDeep = 100000;
  const std::string command = "<command><name>get_mac</name>";
  const std::string answer =
      "<response id=\"" + kPacketId + "\"><control_state><lock_status>locked</lock_status></control_state>";
  constexpr const char* kTooDeep = "Elements nested deeper than 64 levels";
  struct Case {
    const char* name;
    std::string text;
    const char* refusal;  // nullptr: handled
  };
  // With command as one level, kMaxXmlDepth - 1 inner levels reach the limit exactly; the secret
  // case spends one level on password. An unclosed deep text fails on a mismatch instead, before
  // the depth matters.
  const Case cases[] = {
      {"command at the limit", command + NestedElements(kMaxXmlDepth - 1) + "</command>", nullptr},
      {"secret at the limit", command + "<password>" + NestedElements(kMaxXmlDepth - 2) + "</password></command>",
       nullptr},
      {"command one level over", command + NestedElements(kMaxXmlDepth) + "</command>", kTooDeep},
      {"command deep by 10^5", command + NestedElements(kDeep) + "</command>", kTooDeep},
      {"secret deep by 10^5", command + "<password>" + NestedElements(kDeep) + "</password></command>", kTooDeep},
      {"deep by 10^5, not closed", command + UnclosedElements(kDeep), "mismatch"},
      {"answer deep by 10^5", answer + NestedElements(kDeep) + "</response>", kTooDeep},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool handled = c.refusal == nullptr;
    commands.clear();
    log.Clear();
    answerEvent.ResetEvent();
    // Handled cases answer with bytes and one command. Every case leaves no delivered response and
    // the event unset, since even the deep response is refused. Only refusals log the length
    // placeholder in place of the request.
    const TBytes reply = handler.DoHandleServerRequest(Encrypted(c.text));
    EXPECT_EQ(reply.empty(), !handled);
    EXPECT_EQ(commands.size(), handled ? 1u : 0u);
    EXPECT_EQ(state.ReceivedResponse(), "");
    EXPECT_FALSE(answerEvent.IsSet());
    EXPECT_EQ(log.AnyContains("characters that are not XML>"), !handled);
    if (!handled) {
      EXPECT_TRUE(log.AnyContains("webserver exception Request is not XML: ")) << c.refusal;
      EXPECT_TRUE(log.AnyContains(c.refusal)) << c.refusal;
    }
  }
}

}  // namespace
}  // namespace kestrum
