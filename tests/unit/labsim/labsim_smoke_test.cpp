// labsim as a real process, talked to by a small station-side client written
// here: HTTP/1.0 requests through libcurl as the station sends them, and the
// websocket channel through Beast.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <csignal>
#include <fstream>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <sstream>

#include "common/crypto.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_root.h"

namespace kestrum {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using testing::BuiltProgram;
using testing::ChildProcess;
using testing::TempRoot;
using testing::WaitUntil;

// The password labsim is started with; Register seals its nonce with the MD5 of this text, so the
// two must stay equal.
constexpr const char* kPassword = "lab secret";
// Upper-case, colon-separated MAC text sent with every request and inside the websocket handshake.
constexpr const char* kMac = "00:1A:2B:3C:4D:5E";

// The station's URL encoding of a value.
std::string UrlPart(std::string_view text) {
  // Bytes up to 32, from 128 up, and the listed characters become %XX in upper-case hex;
  // everything else passes through. For example "a+b c" becomes "a%2Bb%20c", while '/', '=', '&'
  // and '?' stay as they are.
  static constexpr std::string_view kSpecial = "*<>#%\"{}|\\^[]`+";
  std::string out;
  for (char ch : text) {
    // Unsigned, so bytes above 127 compare as 128 or more instead of as negative values.
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 32 || c >= 128 || kSpecial.find(ch) != std::string_view::npos) {
      // Room for '%', two hex digits and the terminator, which is exactly what snprintf writes.
      char hex[4];
      std::snprintf(hex, sizeof(hex), "%%%02X", c);
      out += hex;
    } else {
      out += ch;
    }
  }
  return out;
}

// Encrypts, Base64-encodes, then URL-encodes, which is the form tokens take in a query string.
// Base64 output can contain '+', and UrlPart escapes it as %2B.
std::string Seal(std::string_view text, const TBytes& key) {
  return UrlPart(TBase64::EncodeBase64(TCrypto::Encrypt(ToBytes(text), key)));
}

// Answer bodies arrive as raw cipher bytes rather than Base64, so they are decrypted directly.
std::string Open(const std::string& cipher, const TBytes& key) {
  return BytesToString(TCrypto::Decrypt(ToBytes(cipher), key));
}

struct THttpResult {
  // Stays 0 when curl gets no response.
  long Status = 0;
  std::string Body;
};

// curl write callback that appends each chunk to the string passed as WRITEDATA. Returning
// anything other than size * count would make curl abort the transfer.
std::size_t Collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// Sends a GET, or a POST when a body is given, as HTTP/1.0 with a 10-second limit. A transport
// failure is recorded as a non-fatal test failure and the partial result is still returned.
THttpResult Http(const std::string& url, const std::optional<std::string>& post = std::nullopt) {
  // The static local runs curl_global_init once, on the first call in the process.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  EXPECT_TRUE(initialised);
  THttpResult result;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_0);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.Body);
  if (post) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, post->data());
    // The size is given explicitly, so binary bodies that contain zero bytes are sent whole
    // instead of being cut at the first zero.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(post->size()));
  }
  const CURLcode rc = curl_easy_perform(curl);
  EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.Status);
  curl_easy_cleanup(curl);
  return result;
}

// Each test gets a fresh labsim in its own temporary root. password, settingsTime and noChange are
// filled by Apply from each answer and reused by the requests that follow, so calls must go
// Register, then State or OpenWebsocket.
class LabsimProcess : public ::testing::Test {
 protected:
  TempRoot root;
  std::unique_ptr<ChildProcess> labsim;
  // labsim is started with --port 0, and the port it actually got is read from the port file.
  int port = 0;
  TBytes password;  // the connection password of the registration
  // settingsTime is echoed back in each Packet; noChange is sent as the nochange parameter and
  // packed into the websocket no-change message.
  std::string settingsTime, noChange;

  // Options beyond the ones every test uses.
  virtual std::vector<std::string> ExtraArgs() const { return {}; }

  void SetUp() override {
    // adv_use_ws is set so the first full answer carries it; the first test checks for it.
    root.WriteFile("scenario.json", R"({"settings": {"i_am_alive_period": 2000, "adv_use_ws": true}})");
    std::vector<std::string> args{"--password",  kPassword,          "--port",     "0",
                                  "--port-file", root / "port",      "--scenario", root / "scenario.json",
                                  "--log",       root / "log.jsonl", "--timeout",  "5"};
    for (const auto& a : ExtraArgs()) args.push_back(a);
    labsim = std::make_unique<ChildProcess>(BuiltProgram("labsim"), args, std::map<std::string, std::string>{},
                                            root / "out.txt");
    // An ASSERT in SetUp ends the test before its body runs, and labsim's output is printed to
    // show why it did not start.
    ASSERT_TRUE(WaitUntil([&] { return root.Exists("port"); }, std::chrono::seconds(20))) << labsim->Output();
    port = std::stoi(root.ReadFile("port"));
    // Waits for the banner separately, so the exact text check below does not race the banner
    // being written.
    ASSERT_TRUE(WaitUntil([&] { return labsim->Output().find("labsim listening") != std::string::npos; },
                          std::chrono::seconds(5)));
    EXPECT_NE(labsim->Output().find("labsim listening on 127.0.0.1:" + std::to_string(port) + "\n"), std::string::npos)
        << labsim->Output();
  }

  void TearDown() override {
    // Exit code 0 is required after SIGTERM, including in the test that leaves a websocket behind.
    labsim->Signal(SIGTERM);
    EXPECT_EQ(labsim->Wait(std::chrono::seconds(10)), 0) << labsim->Output();
  }

  std::string Guard() const { return "http://127.0.0.1:" + std::to_string(port) + "/kestrum/guard"; }

  // Takes what a station keeps from an answer.
  pugi::xml_node Apply(pugi::xml_document& doc, const std::string& text) {
    // The returned node points into doc, so the caller's doc must outlive every use of it.
    EXPECT_TRUE(doc.load_string(text.c_str())) << text;
    const auto cs = doc.document_element().child("control_state");
    // Only fields present in the answer overwrite what is kept; the password is stored as decoded
    // bytes.
    if (auto p = cs.child("settings").child("communicate_password")) password = TBase64::DecodeBase64(p.text().get());
    if (auto t = cs.child("settings_update_time")) settingsTime = t.text().get();
    if (auto n = cs.child("nochange")) noChange = n.text().get();
    return cs;
  }

  // The nonce is sealed with MD5(kPassword), and labsim's answer is encrypted with the nonce bytes
  // themselves, as Open shows below. The answer must deliver a 16-byte connection password.
  void Register() {
    const std::string nonce = "3127";
    const std::string token = Seal(nonce, TCrypto::CalculateMD5(std::string_view(kPassword)));
    const auto answer = Http(Guard() + "?register_me=" + token + "&f=13&platform=Win32NT&guard_port=8087" +
                             "&hostname=LAB-07&mac=" + kMac);
    ASSERT_EQ(answer.Status, 200);
    ASSERT_GT(answer.Body.size(), 1u);
    pugi::xml_document doc;
    const auto cs = Apply(doc, Open(answer.Body, ToBytes(nonce)));
    EXPECT_STREQ(cs.child_value("lock_status"), "unlocked");
    ASSERT_EQ(password.size(), 16u);
  }

  // Builds the i_am_alive command. The first packet adds listener_port, and the id attribute is
  // included only when an id is given, which the websocket test needs to match its response.
  std::string Packet(bool first, const std::string& id = "") const {
    return "<command version=\"1.0.0.1\"" + (id.empty() ? std::string() : " id=\"" + id + "\"") +
           "><name>i_am_alive</name><active_state>" + (first ? "<listener_port>8087</listener_port>" : "") +
           "<os_ver is64bit=\"true\" ms=\"false\" vdi=\"none\">6.1.0</os_ver><lock_status>unlocked</lock_status>"
           "<settings_update_time>" +
           settingsTime +
           "</settings_update_time><sl_settings_update_time/>"
           "<banner_update_time/><app_cache_update_time/><login_state state=\"logoff\"/><applications_state/>"
           "</active_state><client_time>2024-01-01T10:00:00</client_time></command>";
  }

  // Posts the packet encrypted with the connection password as a raw body. withCode adds the
  // nochange code taken from the last answer.
  THttpResult State(const std::string& packet, bool withCode) {
    return Http(Guard() + "?hostname=LAB-07" + (withCode ? "&nochange=" + noChange : "") + "&mac=" + kMac,
                BytesToString(TCrypto::Encrypt(ToBytes(packet), password)));
  }

  // check and sm are the hostname and MAC sealed with the connection password. Binary mode is set
  // because every message is cipher bytes.
  void OpenWebsocket(websocket::stream<beast::tcp_stream>& ws) {
    ws.next_layer().connect(
        asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)));
    ws.handshake("127.0.0.1:" + std::to_string(port), std::string("/kestrum/guard7?hostname=LAB-07&check=") +
                                                          Seal("LAB-07", password) + "&mac=" + kMac +
                                                          "&sm=" + Seal(kMac, password));
    ws.binary(true);
  }

  // Reads the whole JSON-lines log; each line is parsed as one JSON object.
  std::vector<nlohmann::json> Log() const {
    std::vector<nlohmann::json> entries;
    std::istringstream in(root.ReadFile("log.jsonl"));
    for (std::string line; std::getline(in, line);) entries.push_back(nlohmann::json::parse(line));
    return entries;
  }
};

TEST_F(LabsimProcess, RegistrationAndStateExchangesOverHttp10) {
  Register();
  pugi::xml_document doc;
  // The first packet gets a full answer that includes the scenario's settings.
  auto answer = State(Packet(true), false);
  ASSERT_GT(answer.Body.size(), 1u);
  EXPECT_STREQ(Apply(doc, Open(answer.Body, password)).child("settings").child_value("adv_use_ws"), "true");
  answer = State(Packet(false), false);
  // Applying the second answer refreshes settingsTime and noChange before the code is sent.
  Apply(doc, Open(answer.Body, password));
  // With the code and an unchanged state, the body is the single byte 0xF2, which the wire test
  // calls kNoChange.
  EXPECT_EQ(State(Packet(false), true).Body, "\xF2");

  // The scenario is steered while labsim runs.
  root.WriteFile("scenario.json", R"({"lock_status": "locked", "settings": {"i_am_alive_period": 2000}})");
  // The same code now gets a full answer, because the scenario changed.
  answer = State(Packet(false), true);
  ASSERT_GT(answer.Body.size(), 1u);
  EXPECT_STREQ(Apply(doc, Open(answer.Body, password)).child_value("lock_status"), "locked");

  // Checks that the log kinds come in order, that no entry reports violations, and that each
  // logged HTTP version is 1.0.
  const auto log = Log();
  std::vector<std::string> kinds;
  for (const auto& e : log) {
    kinds.push_back(e["kind"]);
    EXPECT_EQ(e.count("violations"), 0u) << e.dump();
    if (e.contains("http_version")) {
      EXPECT_EQ(e["http_version"], "HTTP/1.0");
    }
  }
  EXPECT_EQ(kinds,
            (std::vector<std::string>{"start", "register", "state", "state", "state", "scenario_loaded", "state"}));
}

TEST_F(LabsimProcess, WebsocketChannel) {
  Register();
  const std::string id = "0123456789ABCDEF0123456789ABCDEF";
  asio::io_context ioc;
  websocket::stream<beast::tcp_stream> ws(ioc);
  OpenWebsocket(ws);

  // Every read is bounded, so a silent labsim fails the test instead of hanging it.
  auto exchange = [&](const TBytes& message) {
    ws.write(asio::buffer(message));
    beast::flat_buffer buffer;
    bool done = false;
    ws.async_read(buffer, [&](beast::error_code ec, std::size_t) {
      EXPECT_FALSE(ec) << ec.message();
      done = true;
    });
    // A previous run_for leaves the context stopped; without restart the next run_for would return
    // at once.
    ioc.restart();
    ioc.run_for(std::chrono::seconds(10));
    EXPECT_TRUE(done);
    // If the read never finished, the buffer is empty and the caller's checks fail.
    return beast::buffers_to_string(buffer.data());
  };

  const std::string full = exchange(TCrypto::Encrypt(ToBytes(Packet(true, id)), password));
  pugi::xml_document doc;
  // The answer's root must be "response" and carry the same id as the packet.
  const auto cs = Apply(doc, Open(full, password));
  EXPECT_STREQ(doc.document_element().name(), "response");
  EXPECT_EQ(doc.document_element().attribute("id").value(), id);
  EXPECT_STREQ(cs.child_value("lock_status"), "unlocked");

  // The 19-byte no-change message: id bytes, then the code's three low bytes.
  TBytes noChangeMessage;
  // Turns the 32 hex characters into 16 bytes, one pair at a time.
  for (std::size_t i = 0; i < 32; i += 2) {
    noChangeMessage.push_back(static_cast<std::uint8_t>(std::stoi(id.substr(i, 2), nullptr, 16)));
  }
  const auto code = static_cast<std::uint32_t>(std::stoul(noChange));
  // Only the low three bytes are sent, most significant first: a code of 0x01ABCDEF gives AB CD
  // EF, and the 0x01 is dropped.
  for (int shift : {16, 8, 0}) noChangeMessage.push_back(static_cast<std::uint8_t>(code >> shift));
  const std::string shortAnswer = exchange(noChangeMessage);
  // The short answer is the 16 id bytes followed by the code 0xF2.
  ASSERT_EQ(shortAnswer.size(), 17u);
  EXPECT_EQ(shortAnswer.substr(0, 16), BytesToString(TBytes(noChangeMessage.begin(), noChangeMessage.begin() + 16)));
  EXPECT_EQ(static_cast<std::uint8_t>(shortAnswer[16]), 0xF2);

  ws.close(websocket::close_code::normal);
  // Polls the log, since the ws_closed entry appears only after labsim handles the close.
  EXPECT_TRUE(WaitUntil(
      [&] {
        const auto log = Log();
        return std::any_of(log.begin(), log.end(), [](const auto& e) { return e["kind"] == "ws_closed"; });
      },
      std::chrono::seconds(5)));
  for (const auto& e : Log()) EXPECT_EQ(e.count("violations"), 0u) << e.dump();
}

TEST_F(LabsimProcess, WebsocketRefusedWithoutTheRightCheck) {
  Register();
  asio::io_context ioc;
  websocket::stream<beast::tcp_stream> ws(ioc);
  ws.next_layer().connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)));
  beast::error_code ec;
  // The check seals LAB-08 while the hostname says LAB-07, so labsim declines the upgrade and logs
  // why.
  ws.handshake("127.0.0.1", "/kestrum/guard7?hostname=LAB-07&check=" + Seal("LAB-08", password) + "&", ec);
  EXPECT_EQ(ec, websocket::error::upgrade_declined);
  EXPECT_EQ(Log().back()["error"], "check does not decrypt to the hostname");
}

TEST_F(LabsimProcess, OversizedAndMalformedRequestsLeaveItServing) {
  // A body over the default cap gets 413, and bodies that do not decrypt or parse get single-byte
  // codes. The final Register shows labsim still serves afterwards.
  EXPECT_EQ(Http(Guard() + "?hostname=LAB-07&", std::string(9 * 1024 * 1024, 'x')).Status, 413);
  EXPECT_EQ(Http(Guard() + "?hostname=LAB-07&", std::string(33, 'x')).Body, "\xF1");
  EXPECT_EQ(Http(Guard() + "?register_me=%ZZ").Body, "\xF0");
  Register();
}

TEST_F(LabsimProcess, StopsWhileAWebsocketIsOpen) {
  // Opens a websocket and never closes it; TearDown's SIGTERM and exit-code check then apply.
  Register();
  asio::io_context ioc;
  websocket::stream<beast::tcp_stream> ws(ioc);
  OpenWebsocket(ws);
  // TearDown's SIGTERM must end labsim with the connection still open.
}

class LabsimSmallCaps : public LabsimProcess {
 protected:
  // A 2048-byte cap, so the 4096-byte body and message below both exceed it.
  std::vector<std::string> ExtraArgs() const override { return {"--max-body", "2048"}; }
};

TEST_F(LabsimSmallCaps, OversizedBodyAndMessageAreRefused) {
  Register();
  EXPECT_EQ(Http(Guard() + "?hostname=LAB-07&", std::string(4096, 'x')).Status, 413);
  // The last log entry's error mentions the 413.
  EXPECT_NE(Log().back()["error"].get<std::string>().find("HTTP 413"), std::string::npos);

  asio::io_context ioc;
  websocket::stream<beast::tcp_stream> ws(ioc);
  OpenWebsocket(ws);
  ws.write(asio::buffer(std::string(4096, 'x')));
  beast::flat_buffer buffer;
  beast::error_code ec;
  // The socket expiry and run_for both bound the read, so a silent peer cannot hang the test.
  ws.next_layer().expires_after(std::chrono::seconds(10));
  bool done = false;
  ws.async_read(buffer, [&](beast::error_code e, std::size_t) {
    ec = e;
    done = true;
  });
  // No restart is needed, because this context has not run before.
  ioc.run_for(std::chrono::seconds(10));
  // labsim closes the channel; the client may see the close or, as labsim does
  // not read the rest of the message, a reset.
  EXPECT_TRUE(done);
  EXPECT_TRUE(ec) << "the connection stayed open";
  // The last log entry must be the channel's close, naming the limit as the reason.
  EXPECT_TRUE(WaitUntil(
      [&] {
        const auto log = Log();
        return log.back()["kind"] == "ws_closed" &&
               log.back()["error"].get<std::string>().find("limit") != std::string::npos;
      },
      std::chrono::seconds(5)))
      << root.ReadFile("log.jsonl");
  Register();  // still serving
}

// Exit code 2 is for bad command lines, 4 for an unusable scenario, and 3 when the port is already
// taken; a normal stop gives 0.
TEST(LabsimCommandLine, DistinctExitCodes) {
  TempRoot root;
  auto run = [&](const std::vector<std::string>& args) {
    // Run returns a pair whose first member is the exit code.
    return ChildProcess::Run(BuiltProgram("labsim"), args, {}, root / "out.txt", std::chrono::seconds(20)).first;
  };
  EXPECT_EQ(run({"--port", "0"}), 2);  // no secret
  EXPECT_EQ(run({"--password", "x", "--port", "70000"}), 2);
  // Giving both --password and --password-hash counts as a bad command line.
  EXPECT_EQ(run({"--password", "x", "--password-hash", "kAHHuPzBC9QOgt10VAS/im=="}), 2);
  root.WriteFile("bad.json", R"({"lock_status": 1})");
  EXPECT_EQ(run({"--password", "x", "--scenario", root / "bad.json"}), 4);

  // The first instance holds a port so that a second instance asked for the same port fails with
  // 3.
  ChildProcess first(BuiltProgram("labsim"), {"--password", "x", "--port", "0", "--port-file", root / "port"}, {},
                     root / "first.txt");
  ASSERT_TRUE(WaitUntil([&] { return root.Exists("port"); }, std::chrono::seconds(20)));
  EXPECT_EQ(run({"--password", "x", "--port", std::to_string(std::stoi(root.ReadFile("port")))}), 3);
  // SIGINT must also end labsim with exit code 0.
  first.Signal(SIGINT);
  EXPECT_EQ(first.Wait(std::chrono::seconds(10)), 0);
}

}  // namespace
}  // namespace kestrum
