// labsim's commands to a station: the envelope over HTTP and over the websocket
// channel (checked with the station's own cipher), the "command" log entries,
// the orders of the control socket, the readable answer with its saved payloads,
// and the console's lines.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <sstream>
#include <thread>

#include "common/crypto.h"
#include "tests/support/temp_root.h"
#include "tools/labsim/command_answer.h"
#include "tools/labsim/console_report.h"
#include "tools/labsim/lab_protocol.h"

namespace kestrum::labsim {
namespace {

using std::chrono::milliseconds;
using testing::TempRoot;

constexpr const char* kHost = "LAB-07";
// Sent as guard_port at registration, so SendCommand must post to this port.
constexpr int kCommandPort = 8087;

// The station's own decryption of what labsim sent.
std::string StationOpens(const TBytes& cipher, const TBytes& password) {
  // TCrypto::Decrypt is called directly, so a body that fails to decrypt comes back as whatever
  // bytes the cipher gives, with no failure signal.
  return BytesToString(TCrypto::Decrypt(cipher, password));
}

// Each test starts with LAB-07 registered under a scenario that turns adv_use_ws on, so commands
// can name the station and its password is known.
class LabsimCommands : public ::testing::Test {
 protected:
  TempRoot root;
  std::ostringstream logText;
  TExchangeLog log{logText};
  std::unique_ptr<TScenarioSource> scenarios;
  std::unique_ptr<TLabProtocol> protocol;
  TBytes password;  // the connection password labsim handed out

  void SetUp() override {
    root.WriteFile("scenario.json", R"({"settings": {"adv_use_ws": true}})");
    scenarios = std::make_unique<TScenarioSource>(root / "scenario.json");
    scenarios->Load();
    const TBytes secret = SecretFromPassword("lab secret");
    protocol = std::make_unique<TLabProtocol>(secret, "/kestrum", *scenarios, log);
    const std::string token =
        EncodeUrlPart(TBase64::EncodeBase64(TCrypto::Encrypt(ToBytes(std::string_view("417209")), secret)));
    const auto answer = protocol->HandleHttp(
        {"GET", "HTTP/1.0", "/kestrum/guard",
         "register_me=" + token + "&f=13&platform=Win32NT&guard_port=" + std::to_string(kCommandPort) +
             "&hostname=" + kHost + "&mac=00:1A:2B:3C:4D:5E",
         "127.0.0.1", ""});
    pugi::xml_document doc;
    // The answer is opened with the same text the token carried. ASSERT stops the test here if
    // registration failed, before password is used.
    ASSERT_TRUE(doc.load_string(DecryptText(ToBytes(answer.Body), ToBytes("417209")).value_or("").c_str()));
    password = TBase64::DecodeBase64(
        doc.document_element().child("control_state").child("settings").child_value("communicate_password"));
    // A well-formed registration hands out a 16-byte connection password.
    ASSERT_EQ(password.size(), 16u);
  }

  std::vector<nlohmann::json> Lines(const std::string& kind) {
    std::vector<nlohmann::json> lines;
    std::istringstream in(logText.str());
    for (std::string line; std::getline(in, line);) {
      auto entry = nlohmann::json::parse(line);
      // Keeps only entries of the asked kind, so the command tests read the "command" or
      // "ws_reply" lines without the registration entry.
      if (entry["kind"] == kind) lines.push_back(entry);
    }
    return lines;
  }

  // HTTP with a 3-second wait unless the test says otherwise.
  TCommandOrder Order(const std::string& xml, TCommandVia via = TCommandVia::Http, milliseconds wait = milliseconds(3000)) {
    return {kHost, via, xml, wait};
  }
};

TEST_F(LabsimCommands, OverHttpTheStationGetsTheCommandUnderItsPasswordAndItsAnswerIsLogged) {
  constexpr const char* kCommand = R"(<command id="41"><name>get_mac</name></command>)";
  struct TCase {
    const char* what;
    std::function<THttpReply(const TBytes&)> station;
    std::string answer;  // expected in the entry when there is no error
    std::string error;   // expected part of the error
  };
  const std::string reply = R"(<response id="41"><result>success</result><raw_data>00:1A:2B:3C:4D:5E</raw_data></response>)";
  // Cases: an encrypted reply is logged as its plain text. An empty body is logged as answer ""
  // with answer_code "empty". Status 503 and a failed connection become errors naming the status
  // or the port. A body under another key is an error because it does not decrypt.
  const std::vector<TCase> cases = {
      {"an answer", [&](const TBytes&) { return THttpReply{true, 200, BytesToString(EncryptText(reply, password)), ""}; },
       reply, ""},
      {"an empty body", [](const TBytes&) { return THttpReply{true, 200, "", ""}; }, "", ""},
      {"a refusal", [](const TBytes&) { return THttpReply{true, 503, "busy", ""}; }, "", "HTTP status 503"},
      {"a closed port", [](const TBytes&) { return THttpReply{false, 0, "", "Connection"}; }, "",
       "cannot reach the command port 127.0.0.1:8087"},
      {"a body under another key",
       [](const TBytes&) { return THttpReply{true, 200, BytesToString(EncryptText("<response/>", ToBytes("x"))), ""}; },
       "", "does not decrypt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string received;
    int port = 0;
    // The poster stands in for the HTTP client: it gets the port, the encrypted body and the wait,
    // and returns the station's reply.
    const TLogEntry entry = protocol->SendCommand(Order(kCommand), [&](int p, const std::string& body, milliseconds) {
      port = p;
      received = StationOpens(ToBytes(body), password);
      return c.station(ToBytes(body));
    });
    EXPECT_EQ(port, kCommandPort);
    // Whatever the station answers, the command reaches port 8087 and opens under the connection
    // password to exactly the text sent.
    EXPECT_EQ(received, kCommand);
    auto logged = Lines("command").back();
    // The log line carries a time that the returned entry lacks. The entry is re-parsed so both
    // are dumped with the same key order.
    logged.erase("time");
    EXPECT_EQ(logged.dump(), nlohmann::json::parse(entry.dump()).dump());
    EXPECT_EQ(logged["station"], kHost);
    EXPECT_EQ(logged["transport"], "http");
    EXPECT_EQ(logged["name"], "get_mac");
    EXPECT_EQ(logged["id"], "41");
    if (c.error.empty()) {
      EXPECT_FALSE(logged.contains("error")) << logged;
      EXPECT_EQ(logged["answer"], c.answer);
      // answer_code is absent, read here as "", unless the answer was empty, in which case it is
      // "empty".
      EXPECT_EQ(logged.value("answer_code", ""), c.answer.empty() ? "empty" : "");
    } else {
      EXPECT_NE(logged.value("error", "").find(c.error), std::string::npos) << logged;
      EXPECT_FALSE(logged.contains("answer"));
    }
  }
}

TEST_F(LabsimCommands, WhatCannotBeSentIsRefusedWithItsReasonAndNeverPosted) {
  struct TCase {
    TCommandOrder order;
    std::string error;
  };
  // Each order is refused before the poster runs: unclosed XML, empty text, a station that never
  // registered, and websocket with no channel open.
  const std::vector<TCase> cases = {
      {{kHost, TCommandVia::Http, "<command><name>get_mac", milliseconds(100)}, "the command is not XML"},
      {{kHost, TCommandVia::Http, "", milliseconds(100)}, "the command is not XML"},
      {{"LAB-99", TCommandVia::Http, "<command/>", milliseconds(100)}, "unknown station: not registered"},
      {{kHost, TCommandVia::Websocket, "<command/>", milliseconds(100)}, "no websocket channel of the station is open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.order.Command + " to " + c.order.Station);
    bool posted = false;
    const auto entry = protocol->SendCommand(c.order, [&](int, const std::string&, milliseconds) {
      posted = true;
      return THttpReply{};
    });
    EXPECT_FALSE(posted);
    // starts_with, because the error may carry detail after the fixed reason.
    EXPECT_TRUE(entry.value("error", "").starts_with(c.error)) << entry;
    // The refusal is logged in the same words that the returned entry holds.
    EXPECT_EQ(Lines("command").back().value("error", ""), entry.value("error", ""));
  }
}

TEST_F(LabsimCommands, ASetStateCommandIsLoggedWithoutTheConnectionPassword) {
  const std::string command =
      "<command><name>set_state</name><control_state><settings><communicate_password>c2VjcmV0"
      "</communicate_password></settings></control_state></command>";
  protocol->SendCommand(Order(command), [](int, const std::string&, milliseconds) { return THttpReply{true, 200, "", ""}; });
  // The connection password inside the command never reaches the log text; the logged request
  // shows "***" in its place.
  EXPECT_EQ(logText.str().find("c2VjcmV0"), std::string::npos);
  EXPECT_NE(Lines("command").back()["request"].get<std::string>().find("<communicate_password>***"), std::string::npos);
}

// A station at the other end of a websocket channel: it reads each command with
// its own cipher and sends the answer that `answer` gives, if any, on its own thread.
class WsStation {
 public:
  // Registers a channel for LAB-07 and keeps the token that identifies it. Each message is handled
  // on a new thread, so the station's answer, sent back through HandleWsMessage encrypted under
  // the password, arrives while SendCommand is waiting.
  WsStation(TLabProtocol& protocol, const TBytes& password,
            std::function<std::optional<std::string>(const std::string&)> answer)
      : FProtocol(protocol), FPassword(password), FAnswer(std::move(answer)) {
    FToken = FProtocol.WebsocketOpened(kHost, [this](TBytes message) {
      FThreads.emplace_back([this, message = std::move(message)] {
        const std::string command = StationOpens(message, FPassword);
        {
          // Handler threads append concurrently, so FReceived is only touched under FLock.
          std::lock_guard lock(FLock);
          FReceived.push_back(command);
        }
        if (const auto text = FAnswer(command)) FProtocol.HandleWsMessage(kHost, EncryptText(*text, FPassword));
      });
    });
  }
  // Closes the channel, then joins every handler thread, so no thread outlives the members it
  // uses.
  ~WsStation() {
    FProtocol.WebsocketGone(FToken);
    for (auto& t : FThreads) t.join();
  }
  std::vector<std::string> Received() {
    std::lock_guard lock(FLock);
    // Returns a copy taken under the lock, because handler threads may still be appending.
    return FReceived;
  }

 private:
  TLabProtocol& FProtocol;
  TBytes FPassword;
  std::function<std::optional<std::string>(const std::string&)> FAnswer;
  std::uint64_t FToken = 0;
  std::vector<std::thread> FThreads;
  std::mutex FLock;
  std::vector<std::string> FReceived;
};

TEST_F(LabsimCommands, OverTheWebsocketTheAnswerOnTheChannelIsTheCommandsAnswer) {
  struct TCase {
    const char* what;
    std::string command;
    std::optional<std::string> answer;  // what the station sends back
    std::string logged;                 // the entry's answer
    std::string code;                   // the entry's answer_code
  };
  // With or without an id, a matching answer becomes the entry's answer. With no answer the entry
  // waits its 1.5 seconds and ends with answer "" and answer_code "none". An answer with id 12 to
  // command 11 is not taken, which also gives "none".
  const std::vector<TCase> cases = {
      {"with an id", R"(<command id="9"><name>get_mac</name></command>)",
       R"(<response id="9"><result>success</result></response>)", R"(<response id="9"><result>success</result></response>)", ""},
      {"without an id", "<command><name>get_mac</name></command>", "<response><result>success</result></response>",
       "<response><result>success</result></response>", ""},
      {"an empty answer: nothing comes back", R"(<command id="10"><name>cancel_message</name></command>)", std::nullopt,
       "", "none"},
      {"the answer to another command is not this one's", R"(<command id="11"><name>get_mac</name></command>)",
       R"(<response id="12"><result>success</result></response>)", "", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Built inside the loop, so each case opens and closes a channel of its own.
    WsStation station(*protocol, password, [&](const std::string&) { return c.answer; });
    // No poster is passed, since the websocket path never posts over HTTP.
    const auto entry = protocol->SendCommand(Order(c.command, TCommandVia::Websocket, milliseconds(1500)), nullptr);
    EXPECT_FALSE(entry.contains("error")) << entry;
    EXPECT_EQ(entry["transport"], "ws");
    EXPECT_EQ(entry["answer"], c.logged);
    EXPECT_EQ(entry.value("answer_code", ""), c.code);
    EXPECT_EQ(station.Received(), std::vector<std::string>{c.command});
  }
  // A command's answer is in its own entry; the channel's line says whose it was, without violations.
  const auto replies = Lines("ws_reply");
  // Three answers were sent (none in the third case), so there are three channel lines.
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0].value("answers", ""), "command");
  EXPECT_FALSE(replies[0].contains("request"));
  EXPECT_FALSE(replies[0].contains("violations")) << replies[0];
  // The third line is the id 12 answer that no command took.
  EXPECT_FALSE(replies[2].contains("answers")) << "a stray answer is a plain reply";
}

TEST_F(LabsimCommands, AWebsocketCommandWaitsForTheOneBeforeItOnTheSameStation) {
  std::atomic<int> answered{0};
  // Each answer takes 300 ms and carries the id of the command it read, so a mix-up between the
  // two commands would show in the answers.
  WsStation station(*protocol, password, [&](const std::string& command) -> std::optional<std::string> {
    std::this_thread::sleep_for(milliseconds(300));
    ++answered;
    return command.find("id=\"1\"") != std::string::npos ? R"(<response id="1"/>)" : R"(<response id="2"/>)";
  });
  TLogEntry first;
  // Both commands go to the same station at the same moment, one from this thread and one from
  // another.
  std::thread other([&] {
    first = protocol->SendCommand(Order(R"(<command id="1"><name>a</name></command>)", TCommandVia::Websocket), nullptr);
  });
  const auto second = protocol->SendCommand(Order(R"(<command id="2"><name>b</name></command>)", TCommandVia::Websocket), nullptr);
  other.join();
  EXPECT_EQ(first["answer"], R"(<response id="1"/>)");
  EXPECT_EQ(second["answer"], R"(<response id="2"/>)");
  // Both commands reached the station and each entry holds the answer with its own id.
  EXPECT_EQ(answered.load(), 2);
}

TEST(LabsimOrders, TheControlSocketsOrderIsReadOrRefusedWithItsReason) {
  const auto order = OrderFromJson(nlohmann::json::parse(
      R"({"station": "LAB-07", "via": "websocket", "command": "<command/>", "wait_seconds": 2.5})"));
  // wait_seconds 2.5 is read as 2500 ms, and the value survives a trip through OrderToJson.
  EXPECT_EQ(order.Station, "LAB-07");
  EXPECT_EQ(order.Via, TCommandVia::Websocket);
  EXPECT_EQ(order.Command, "<command/>");
  EXPECT_EQ(order.Wait, milliseconds(2500));
  EXPECT_EQ(OrderFromJson(OrderToJson(order)).Wait, milliseconds(2500));
  // An order without "via" goes over HTTP.
  EXPECT_EQ(OrderFromJson(nlohmann::json::parse(R"({"station": "A", "command": "<c/>"})")).Via, TCommandVia::Http);

  // Each bad order must fail with exactly this message. wait_seconds must be a number in (0, 600],
  // so 0 and the text "5" both fail; a misspelt field is refused rather than ignored.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {R"([1])", "the order is not a JSON object"},
      {R"({"command": "<c/>"})", "the order has no \"station\""},
      {R"({"station": "A"})", "the order has no \"command\""},
      {R"({"station": "", "command": "<c/>"})", "\"station\" is empty"},
      {R"({"station": 7, "command": "<c/>"})", "\"station\" is not a text"},
      {R"({"station": "A", "command": "<c/>", "via": "pigeon"})", "\"via\" is \"pigeon\", not \"http\" or \"websocket\""},
      {R"({"station": "A", "command": "<c/>", "wait_seconds": 0})", "\"wait_seconds\" must be a number above 0 and at most 600"},
      {R"({"station": "A", "command": "<c/>", "wait_seconds": "5"})", "\"wait_seconds\" must be a number above 0 and at most 600"},
      {R"({"station": "A", "command": "<c/>", "sation": "B"})", "unknown field \"sation\" in the order"},
  };
  for (const auto& [text, reason] : bad) {
    // try/catch instead of EXPECT_THROW so the exact message can be compared, and ADD_FAILURE
    // reports an order that was accepted.
    try {
      OrderFromJson(nlohmann::json::parse(text));
      ADD_FAILURE() << text << " was taken";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), reason) << text;
    }
  }
}

// Payloads as the station sends them.
TBytes Png(std::uint32_t width, std::uint32_t height) {
  // A 16-byte start, then width and height as 4 big-endian bytes each, then 9 more bytes: 33 bytes
  // in all, the size the summary reports. Width 640 is written as 0, 0, 2, 128.
  TBytes data = ToBytes(std::string_view("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16));
  for (auto v : {width, height}) {
    for (int shift = 24; shift >= 0; shift -= 8) data.push_back(static_cast<std::uint8_t>(v >> shift));
  }
  data.insert(data.end(), {8, 2, 0, 0, 0, 1, 2, 3, 4});
  return data;
}

TBytes Gif(std::uint16_t width, std::uint16_t height) {
  // "GIF87a" followed by width and height as 2 little-endian bytes each and 4 trailing bytes: 14
  // bytes in all. Width 320 is written as 64, 1.
  TBytes data = ToBytes(std::string_view("GIF87a"));
  for (auto v : {width, height}) {
    data.push_back(static_cast<std::uint8_t>(v & 0xFF));
    data.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  data.insert(data.end(), {0, 0, 0, ';'});
  return data;
}

// A zip of empty stored entries: local headers, central directory, end record.
TBytes Zip(const std::vector<std::string>& names) {
  TBytes data, directory;
  // Writes the low `bytes` bytes of value, least significant first.
  auto put = [](TBytes& to, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) to.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  };
  for (const auto& name : names) {
    // Each directory record stores where its local header starts.
    const auto offset = static_cast<std::uint32_t>(data.size());
    // A local header is 30 bytes plus the name, a directory record is 46 bytes plus the name, and
    // the end record is 22 bytes. For {"ks.log"} that makes 36 + 52 + 22 = 110 bytes.
    put(data, 0x04034b50, 4);
    put(data, 20, 2), put(data, 0, 2), put(data, 0, 2), put(data, 0, 4), put(data, 0, 4);
    put(data, 0, 4), put(data, 0, 4), put(data, static_cast<std::uint32_t>(name.size()), 2), put(data, 0, 2);
    data.insert(data.end(), name.begin(), name.end());
    put(directory, 0x02014b50, 4);
    put(directory, 20, 2), put(directory, 20, 2), put(directory, 0, 2), put(directory, 0, 2), put(directory, 0, 4);
    put(directory, 0, 4), put(directory, 0, 4), put(directory, 0, 4);
    put(directory, static_cast<std::uint32_t>(name.size()), 2), put(directory, 0, 2), put(directory, 0, 2);
    put(directory, 0, 2), put(directory, 0, 2), put(directory, 0, 4), put(directory, offset, 4);
    directory.insert(directory.end(), name.begin(), name.end());
  }
  // The directory starts right after the last local header. With empty stored entries there is no
  // file data between headers.
  const auto start = static_cast<std::uint32_t>(data.size());
  data.insert(data.end(), directory.begin(), directory.end());
  put(data, 0x06054b50, 4);
  // The entry count is written twice, once for this disk and once for the total.
  put(data, 0, 2), put(data, 0, 2), put(data, static_cast<std::uint32_t>(names.size()), 2);
  put(data, static_cast<std::uint32_t>(names.size()), 2);
  put(data, static_cast<std::uint32_t>(directory.size()), 4), put(data, start, 4), put(data, 0, 2);
  return data;
}

std::string Answer(const std::string& element, const TBytes& payload) {
  // The payload goes in Base64 inside the named element of a successful answer with id 3.
  return "<response id=\"3\"><client_time>2024-05-01T10:00:00</client_time><result>success</result><" + element + ">" +
         TBase64::EncodeBase64(payload) + "</" + element + "></response>";
}

TEST(LabsimReadableAnswer, PayloadsAreSummarisedInPlaceAndKeptAsAttachments) {
  struct TCase {
    std::string answer;
    std::string summary;    // shown in place of the Base64 text
    std::string extension;  // of the attachment; empty: none
  };
  // PNG and GIF are summarised with type, size in pixels and byte count. A zip lists its entry
  // names. Bytes of no known kind become a "bin" attachment. A 26-byte text ("CPU: 4 cores", a
  // line feed, "Memory: 8 GiB") is not attached but printed below. A MAC list that is not a
  // payload stays as it is.
  const std::vector<TCase> cases = {
      {Answer("screen_shot", Png(640, 480)), "[Base64: PNG 640x480, 33 bytes]", "png"},
      {Answer("screen_shot", Gif(320, 200)), "[Base64: GIF 320x200, 14 bytes]", "gif"},
      {Answer("raw_data", Zip({"ks.log", "stationdesk.log", "waic.log"})),
       "[Base64: zip, 3 entries (ks.log, stationdesk.log, waic.log), " +
           std::to_string(Zip({"ks.log", "stationdesk.log", "waic.log"}).size()) + " bytes]",
       "zip"},
      {Answer("raw_data", TBytes{0xFF, 0xFE, 0x00, 0x81}), "[Base64: 4 bytes]", "bin"},
      {Answer("raw_data", ToBytes(std::string_view("CPU: 4 cores\nMemory: 8 GiB"))),
       "[Base64 of 26 bytes of text, shown below]", ""},
      // The MAC list is sent as it stands.
      {"<response><result>success</result><raw_data>00:1A:2B:3C:4D:5E</raw_data></response>", "00:1A:2B:3C:4D:5E", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    const auto readable = ReadableAnswer(c.answer);
    EXPECT_NE(readable.Text.find(c.summary), std::string::npos) << readable.Text;
    // The rest of the answer stays in the readable text around the summary.
    EXPECT_NE(readable.Text.find("<result>success</result>"), std::string::npos) << readable.Text;
    ASSERT_EQ(readable.Attachments.size(), c.extension.empty() ? 0u : 1u);
    if (!c.extension.empty()) {
      EXPECT_EQ(readable.Attachments[0].Extension, c.extension);
      pugi::xml_document doc;
      ASSERT_TRUE(doc.load_string(c.answer.c_str()));
      const auto element = readable.Attachments[0].Element;
      // The attachment's bytes are the decoded Base64 text of the element it names.
      EXPECT_EQ(readable.Attachments[0].Data, TBase64::DecodeBase64(doc.document_element().child_value(element.c_str())));
    }
  }
  // A text payload is printed under a line naming its element, ending with a line feed.
  EXPECT_NE(ReadableAnswer(Answer("raw_data", ToBytes(std::string_view("CPU: 4 cores\nMemory: 8 GiB")))).Text.find(
                "--- raw_data ---\nCPU: 4 cores\nMemory: 8 GiB\n"),
            std::string::npos);
  EXPECT_EQ(ReadableAnswer("").Text, "(empty answer)\n");
  // An answer that is not XML is shown raw after a "(not XML)" prefix.
  EXPECT_EQ(ReadableAnswer("\x01garbage").Text, "(not XML) \x01garbage\n");
  // A zip whose directory is cut off is still named a zip.
  TBytes cut = Zip({"ks.log"});
  // 110 - 30 leaves 80 bytes: the 22-byte end record and the last 8 bytes of the directory are
  // gone.
  cut.resize(cut.size() - 30);
  EXPECT_EQ(DescribePayload(cut), "zip (unreadable directory), " + std::to_string(cut.size()) + " bytes");
}

TEST(LabsimReadableAnswer, AttachmentsAreSavedAsFilesThatNeverReplaceEarlierOnes) {
  TempRoot root;
  const auto readable = ReadableAnswer(Answer("screen_shot", Png(64, 48)));
  const auto folder = std::filesystem::path(root.Path()) / "shots/new";
  // "shots/new" does not exist yet, so saving must create it.
  const auto first = SaveAttachments(folder, "LAB/07", readable.Attachments);
  const auto second = SaveAttachments(folder, "LAB/07", readable.Attachments);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  // The second save of the same attachment gets a new path instead of overwriting the first.
  EXPECT_NE(first[0], second[0]);
  for (const auto& path : {first[0], second[0]}) {
    EXPECT_EQ(path.parent_path(), folder);
    // The file name starts with the station, with "/" replaced by "_", then the element name.
    EXPECT_TRUE(path.filename().string().starts_with("LAB_07-screen_shot-")) << path;
    EXPECT_EQ(path.extension(), ".png");
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(ToBytes(bytes), Png(64, 48));
  }
  // A file stands where a folder must be created, so the save throws runtime_error.
  root.WriteFile("plain", "a file where the folder should be");
  EXPECT_THROW(SaveAttachments(std::filesystem::path(root.Path()) / "plain/x", "LAB-07", readable.Attachments),
               std::runtime_error);
}

TLogEntry Entry(const std::string& kind, nlohmann::ordered_json fields = nlohmann::ordered_json::object()) {
  // Every entry has the same time and station, so lines differ only by kind and fields. A field
  // given in `fields` overrides these.
  TLogEntry entry{{"time", "2024-05-01T10:00:05.123Z"}, {"kind", kind}, {"station", "LAB-01"}};
  for (auto& [key, value] : fields.items()) entry[key] = value;
  return entry;
}

std::string Packet(const std::string& lock, const std::string& login, const std::string& extra = "") {
  // Packet puts lock and login inside active_state, and `extra`, such as users and events, after
  // it.
  return "<command version=\"1.0.0.1\"><name>i_am_alive</name><active_state><os_ver>6.1</os_ver><lock_status>" + lock +
         "</lock_status>" + login + "</active_state>" + extra + "<client_time>2024-05-01T10:00:00</client_time></command>";
}

TEST(LabsimConsole, EachRegistrationAndStateExchangeIsOneLineWithUserLockAndChanges) {
  TConsoleReport console;
  const std::string state = "<response version=\"2.5\"><control_state><lock_status>locked</lock_status></control_state></response>";
  const std::string users = "<users><user id=\"1\"><user_name>alice</user_name></user></users>";
  // Registration shows the port from guard_port and the lock from the answer. The first state
  // report is flagged and shows the settings sent. The next lists the fields that changed since
  // the last report and counts the 2 events; the user name alice comes from the users list by
  // user_id 1. An unchanged report shows only the answer code. Errors, refusals and commands each
  // get their own wording; "45 characters" is the length of the answer text.
  const std::vector<std::pair<TLogEntry, std::string>> steps = {
      {Entry("register", {{"target", "/kestrum/guard?register_me=x&f=13&platform=Win32NT&guard_port=17300&hostname=LAB-01&"},
                          {"answer", state}}),
       "10:00:05 LAB-01 registered; command port 17300; server lock locked"},
      {Entry("state", {{"transport", "http"}, {"request", Packet("unlocked", "<login_state state=\"logoff\"/>")},
                       {"answer", state}, {"settings_sent", true}}),
       "10:00:05 LAB-01 state (http): no user, lock unlocked; first report -> full state: lock locked, settings"},
      {Entry("state", {{"transport", "http"},
                       {"request", Packet("locked", "<login_state state=\"logon\" user_id=\"1\"/>",
                                          users + "<events><event id=\"4\"/><event id=\"5\"/></events>")},
                       {"answer", state}}),
       "10:00:05 LAB-01 state (http): user alice, lock locked; changed: lock_status, login_state, users; 2 events -> "
       "full state: lock locked"},
      {Entry("state", {{"transport", "http"},
                       {"request", Packet("locked", "<login_state state=\"logon\" user_id=\"1\"/>", users)},
                       {"answer_code", "0xF2"}}),
       "10:00:05 LAB-01 state (http): user alice, lock locked; nothing changed -> 0xF2"},
      {Entry("ws_nochange", {{"transport", "ws"}, {"code", 17}, {"answer_code", "0xF2"}}),
       "10:00:05 LAB-01 state (ws): no change reported -> 0xF2"},
      {Entry("state", {{"transport", "http"}, {"error", "decrypt failed"}, {"answer_code", "0xF1"}}),
       "10:00:05 LAB-01 state (http): decrypt failed -> 0xF1"},
      {Entry("register", {{"answer_code", "0xF3"}}), "10:00:05 LAB-01 registration refused: 0xF3"},
      {Entry("command", {{"transport", "ws"}, {"name", "get_mac"}, {"answer", "<response><result>success</result></response>"}}),
       "10:00:05 LAB-01 command \"get_mac\" (ws): answered 45 characters, result success"},
      {Entry("command", {{"transport", "http"}, {"name", "get_mac"}, {"answer", ""}, {"answer_code", "empty"}}),
       "10:00:05 LAB-01 command \"get_mac\" (http): empty answer"},
      {Entry("command", {{"transport", "http"}, {"name", "get_mac"}, {"error", "unknown station: not registered"}}),
       "10:00:05 LAB-01 command \"get_mac\" (http) failed: unknown station: not registered"},
  };
  // value_or turns a missing line into "(none)", so the failure message shows it.
  for (const auto& [entry, line] : steps) EXPECT_EQ(console.Line(entry).value_or("(none)"), line);
  // Entries of a kind the console does not report give no line.
  EXPECT_FALSE(console.Line(Entry("scenario_loaded")));
  // A new registration starts the station's reports afresh.
  console.Line(steps[0].first);
  EXPECT_NE(console.Line(steps[2].first).value_or("").find("first report"), std::string::npos);
}

}  // namespace
}  // namespace kestrum::labsim
