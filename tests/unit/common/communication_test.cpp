// TCommunicationModule against a recording HTTP server: the request lines of the
// catalogue byte for byte, the one-byte answers, undecodable answers, the nonce
// exchange checked with the openssl tool, failures and what is (not) logged.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "common/communication.h"
#include "common/crypto.h"
#include "common/http_client.h"
#include "common/url_encoding.h"
#include "tests/support/log_capture.h"
#include "tests/support/openssl_tool.h"
#include "tests/support/recording_http_server.h"
#include "tests/support/temp_root.h"

namespace kestrum {
namespace {

using testing::TCannedResponse;
using testing::TRecordedRequest;

// "Lab 07 é": a blank and a non-ASCII letter in the computer name.
constexpr const char* kStation = R"({"computer_name": "Lab 07 \u00e9", "adapters": [
  {"name": "eth0", "mac": "00:1A:2B:3C:4D:5E", "pci": true, "up": true},
  {"name": "eth1", "mac": "00:1a:2b:3c:4d:5f", "pci": true, "up": true},
  {"name": "wlan0", "mac": "00:1A:2B:3C:4D:60", "pci": false, "up": true}]})";
// The computer name is upper-cased and percent-encoded as UTF-8: "Lab 07 é" becomes
// "LAB%2007%20%C3%A9".
constexpr const char* kHostParam = "LAB%2007%20%C3%A9";
// Only the PCI adapters eth0 and eth1 appear, each as its own mac= parameter and in upper case
// (eth1's "5f" becomes "5F"). wlan0 is left out.
constexpr const char* kMacParams = "mac=00:1A:2B:3C:4D:5E&mac=00:1A:2B:3C:4D:5F";
// The key for state and check-user requests, which carry no token.
constexpr const char* kConnectionPassword = "conn-pass-4711";

// Undoes percent-encoding, for example "ab%2Bc" gives "ab+c". A '%' in the last two positions is
// copied literally, and non-hex digits after a '%' make stoi throw.
std::string DecodePercent(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Strips trailing CR and LF, such as the newline after openssl's Base64 output.
std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

class CommunicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sim platform reads the computer name and the adapters from this file.
    FRoot.WriteFile("sim/station.json", kStation);
    // The trailing slash is the base that the module's /kestrum/... paths are built on, as the
    // catalogue lines show.
    FSettings.SetServerUrl(FServer.BaseUrl() + "/");
    // The station secret is the raw 16-byte MD5 of a fixed password; the settings store it in
    // Base64 as the password hash.
    FSecret = BytesToString(TCrypto::CalculateMD5(std::string_view("lab server password")));
    FSettings.SetPasswordHash(TBase64::EncodeBase64(FSecret));
  }
  // Resetting the handler keeps a test's lambda, which captures its locals, from being called once
  // the test has ended.
  void TearDown() override { TCommunicationModule::SetSocketErrorHandler({}); }

  TBytes ConnectionPassword() const { return ToBytes(kConnectionPassword); }

  // What the server does with a registration token: URL-decode, then openssl
  // undoes Base64 and the cipher under the station secret.
  std::string NonceOfToken(const std::string& token) const {
    // If openssl fails, a marker string is returned that matches neither the nonce pattern nor any
    // expected text.
    return Trimmed(testing::OpensslDecrypt(DecodePercent(token), FSecret, FRoot.Path(), true).value_or("<openssl failed>"));
  }

  // The server's answer to a nonce-keyed request, encrypted by openssl.
  std::string EncryptWithOpenssl(const std::string& text, const std::string& password) const {
    return testing::OpensslEncrypt(text, password, FRoot.Path()).value_or("");
  }

  testing::TempRoot FRoot;
  // FPlatform is declared after FRoot because it is built over FRoot's folder; declaration order
  // fixes construction order.
  testing::ScopedPlatform FPlatform{FRoot};
  testing::TRecordingHttpServer FServer;
  TSettings FSettings;
  testing::TLogCapture FLog;
  std::string FSecret;  // the 16 bytes behind password_hash
};

// ---- The request catalogue ---------------------------------------------------

struct TUrlCase {
  std::string Name;
  // Makes the request against the fixture's settings; the test reads what the server recorded, not
  // the answer.
  std::function<TRequestAnswer(TSettings&)> Call;
  std::string TokenParameter;  // empty for the requests under the connection password
  std::string RequestLine;     // "{E}" stands for the token
  std::string Body;            // the plain body the server must decrypt ("" for GET)
};

// Replaces every {H} and {M} with the expected host and MAC parameters. {E} is left alone, because
// the test puts it in place of the real token. Each search starts over from the beginning, which
// is fine because the replacements contain no placeholders.
std::string Expand(std::string line) {
  for (const auto& [from, to] : std::map<std::string, std::string>{{"{H}", kHostParam}, {"{M}", kMacParams}}) {
    for (auto pos = line.find(from); pos != std::string::npos; pos = line.find(from)) line.replace(pos, from.size(), to);
  }
  return line;
}

// Lets gtest print the case by its name rather than as a byte dump.
void PrintTo(const TUrlCase& c, std::ostream* os) { *os << c.Name; }

class RequestCatalogueTest : public CommunicationTest, public ::testing::WithParamInterface<TUrlCase> {};

TEST_P(RequestCatalogueTest, RequestLineIsByteExact) {
  const TUrlCase& c = GetParam();
  // Port 8123 must come back as guard_port in RegisterMe's line.
  FSettings.SetListenerPort(8123);
  c.Call(FSettings);
  // Each catalogue call must send exactly one request.
  ASSERT_EQ(FServer.RequestCount(), 1u);
  const TRecordedRequest request = FServer.LastRequest();

  std::string line = request.RequestLine;
  std::string key = kConnectionPassword;
  // For token requests, the nonce decrypted from the token is also the key of the body. The other
  // requests keep the connection password as their key.
  if (!c.TokenParameter.empty()) {
    const std::string token = request.QueryValue(c.TokenParameter);
    ASSERT_FALSE(token.empty());
    key = NonceOfToken(token);
    // The nonce must look like the ones NonceTest checks: two to ten decimal digits.
    EXPECT_TRUE(std::regex_match(key, std::regex("[0-9]{2,10}"))) << key;
    // The token changes on every run, so it is replaced by {E} before the rest of the line is
    // compared byte for byte.
    line.replace(line.find(token), token.size(), "{E}");
  }
  EXPECT_EQ(line, Expand(c.RequestLine));

  if (c.Body.empty()) {
    EXPECT_EQ(request.Body, "");
  } else {
    EXPECT_EQ(request.Header("Content-Type"), "application/octet-stream");
    // openssl decrypting the body with that key shows that the body and the token use the same
    // key.
    EXPECT_EQ(testing::OpensslDecrypt(request.Body, key, FRoot.Path()).value_or("<openssl failed>"), c.Body);
  }
}

// Each case becomes a test named after TUrlCase::Name. The station directory and station
// registration lines carry only their token, with no hostname or MAC parameters.
INSTANTIATE_TEST_SUITE_P(
    Catalogue, RequestCatalogueTest,
    ::testing::Values(
        TUrlCase{"StateWithNoChangeCode",
                 [](TSettings& s) {
                   // The code "417" appears as nochange=417, between the hostname and the MAC
                   // parameters.
                   return TCommunicationModule::Communicate("<i_am_alive/>", ToBytes(kConnectionPassword), s, "417");
                 },
                 "", "POST /kestrum/guard?hostname={H}&nochange=417&{M} HTTP/1.0", "<i_am_alive/>"},
        TUrlCase{"StateWithoutNoChangeCode",
                 [](TSettings& s) {
                   // An empty code leaves out the nochange parameter entirely rather than sending
                   // it empty.
                   return TCommunicationModule::Communicate("<i_am_alive/>", ToBytes(kConnectionPassword), s, "");
                 },
                 "", "POST /kestrum/guard?hostname={H}&{M} HTTP/1.0", "<i_am_alive/>"},
        TUrlCase{"CheckUser",
                 [](TSettings& s) {
                   // The UTF-8 "ü" in the body must survive encryption and decryption unchanged.
                   return TCommunicationModule::CheckUser("<check>J\xC3\xBCrgen</check>", ToBytes(kConnectionPassword), s);
                 },
                 "", "POST /kestrum/check-user?hostname={H}&{M} HTTP/1.0", "<check>J\xC3\xBCrgen</check>"},
        TUrlCase{"RegisterMe", [](TSettings& s) { return TCommunicationModule::RegisterMe(s); }, "register_me",
                 "GET /kestrum/guard?register_me={E}&f=13&platform=Win32NT&guard_port=8123&hostname={H}&{M} HTTP/1.0",
                 ""},
        TUrlCase{"TestConnection", [](TSettings& s) { return TCommunicationModule::TestConnection(s); }, "test",
                 "GET /kestrum/guard?test={E}&hostname={H}&{M} HTTP/1.0", ""},
        TUrlCase{"StationDirectory", [](TSettings& s) { return TCommunicationModule::GetStationDirectory(s); },
                 "give_station_register", "GET /kestrum/guard?give_station_register={E} HTTP/1.0", ""},
        TUrlCase{"RegisterStation",
                 [](TSettings& s) { return TCommunicationModule::RegisterStation("<add_workstation/>", s); }, "add_ws",
                 "POST /kestrum/guard?add_ws={E} HTTP/1.0", "<add_workstation/>"},
        TUrlCase{"AutoLogonInfo", [](TSettings& s) { return TCommunicationModule::GetAutoLogonInfo(s); }, "key",
                 "GET /kestrum/autologon-info?key={E}&f=13&platform=Win32NT&hostname={H}&{M} HTTP/1.0", ""}),
    [](const auto& info) { return info.param.Name; });

// With no adapters the MAC list is empty, but the '&' after the hostname stays; "LAB-07" needs no
// percent-encoding.
TEST_F(CommunicationTest, WithoutPciAdaptersTheUrlEndsInAnAmpersand) {
  FRoot.WriteFile("sim/station.json", R"({"computer_name": "LAB-07", "adapters": []})");
  TCommunicationModule::Communicate("<i_am_alive/>", ConnectionPassword(), FSettings, "");
  EXPECT_EQ(FServer.LastRequest().RequestLine, "POST /kestrum/guard?hostname=LAB-07& HTTP/1.0");
}

TEST_F(CommunicationTest, LogsTheRequestsAsTheyGo) {
  TCommunicationModule::Communicate("<i_am_alive/>", ConnectionPassword(), FSettings, "");
  // The logged URL is the guard URL with the same query that was sent; there is no nochange
  // parameter because the code is empty.
  const std::string stateUrl = FSettings.GuardServerURL() + "?hostname=" + kHostParam + "&" + kMacParams;
  EXPECT_EQ(FLog.Count("Requesting the server"), 1);
  EXPECT_EQ(FLog.Count("Request string - " + stateUrl), 1);

  TCommunicationModule::RegisterMe(FSettings);
  EXPECT_EQ(FLog.Count("Registering at the server"), 1);
  // Only the prefix is checked, because the token that follows changes on every call.
  EXPECT_TRUE(FLog.AnyStartsWith("Register URL=" + FSettings.GuardServerURL() + "?register_me="));

  TCommunicationModule::GetAutoLogonInfo(FSettings);
  EXPECT_EQ(FLog.Count("Trying to get autologon info from server"), 1);
  EXPECT_TRUE(FLog.AnyStartsWith("Autologon info URL=" + FSettings.AutoLogonInfoURL() + "?key="));
}

// ---- Tokens and the nonce ------------------------------------------------------

TEST_F(CommunicationTest, RegistrationTokenIsTheStandardCipherInBase64WithPlusEncoded) {
  bool sawPlus = false, sawSlash = false;
  // Thirty nonces, each i*7919 followed by i; for i = 10 that gives "79190" + "10" = "7919010".
  for (int i = 10; i < 40; ++i) {
    const std::string nonce = std::to_string(i * 7919) + std::to_string(i);
    const std::string base64 =
        Trimmed(testing::OpensslEncrypt(nonce, FSecret, FRoot.Path(), true).value_or("<openssl failed>"));
    std::string expected;
    // Only '+' becomes %2B. '/' and '=' are kept as they are, which is why the sample must contain
    // a '/' as well.
    for (char c : base64) expected += c == '+' ? std::string("%2B") : std::string(1, c);
    EXPECT_EQ(TCommunicationModule::MakeRegistrationToken(nonce, FSettings.PasswordHash()), expected) << nonce;
    sawPlus = sawPlus || base64.find('+') != std::string::npos;
    sawSlash = sawSlash || base64.find('/') != std::string::npos;
  }
  // Checks that the sample actually contained both a '+' and a '/', so both cases were exercised.
  EXPECT_TRUE(sawPlus && sawSlash) << "the sample should hold both signs";
}

TEST_F(CommunicationTest, TokenOfABadPasswordHashFailsTheRequestWithoutSendingIt) {
  // A hash that is not Base64 means no token can be made, so the request fails before any
  // connection is opened.
  FSettings.SetPasswordHash("not base64!");
  EXPECT_EQ(TCommunicationModule::RegisterMe(FSettings).Result, rrError);
  EXPECT_EQ(FServer.RequestCount(), 0u);
  EXPECT_TRUE(FLog.AnyStartsWith("web request failed "));
}

TEST(NonceTest, TwoNumbersBelow65535InDecimal) {
  std::set<std::string> seen;
  for (int i = 0; i < 300; ++i) {
    const std::string nonce = TCommunicationModule::MakeNonce();
    // Two numbers below 65535 take one to five digits each, so together they have two to ten.
    ASSERT_TRUE(std::regex_match(nonce, std::regex("[0-9]{2,10}"))) << nonce;
    seen.insert(nonce);
  }
  // At least 291 distinct values out of 300; a few repeats are tolerated.
  EXPECT_GT(seen.size(), 290u);
}

TEST_F(CommunicationTest, ServerAnswerUnderTheNonceIsDecoded) {
  // The server side: learn the nonce from the token, answer encrypted with it.
  const std::string answer = "<response><communicate_password>x</communicate_password>Gr\xC3\xBC\xC3\x9F" "e</response>";
  FServer.SetHandler([&](const TRecordedRequest& request) {
    const std::string nonce = NonceOfToken(request.QueryValue("register_me"));
    // The server encrypts its answer with the nonce as the password; the module can decode it only
    // with the nonce it made itself.
    return TCannedResponse::Bytes(EncryptWithOpenssl(answer, nonce));
  });
  const TRequestAnswer result = TCommunicationModule::RegisterMe(FSettings);
  EXPECT_EQ(result.Result, rrOk);
  EXPECT_EQ(result.Text, answer);
}

TEST_F(CommunicationTest, EachRequestHasItsOwnNonce) {
  std::vector<std::string> nonces;
  std::mutex lock;
  FServer.SetHandler([&](const TRecordedRequest& request) {
    // The shared vector is only written under the mutex.
    std::lock_guard guard(lock);
    nonces.push_back(NonceOfToken(request.QueryValue("test")));
    return TCannedResponse::Bytes(EncryptWithOpenssl("ok", nonces.back()));
  });
  // "ok" comes back only if each call decrypts with the nonce that the handler just learned.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(TCommunicationModule::TestConnection(FSettings).Text, "ok");
  ASSERT_EQ(nonces.size(), 3u);
  // A set of size 3 shows that all three nonces were different.
  EXPECT_EQ(std::set<std::string>(nonces.begin(), nonces.end()).size(), 3u);
}

// ---- Answers -----------------------------------------------------------------

TEST_F(CommunicationTest, StateAnswerUnderTheConnectionPasswordIsDecoded) {
  const std::string answer = "<response><control_state/>\xC3\xA9</response>";
  // The body is TCrypto's own ciphertext under the connection password, sent as raw bytes.
  FServer.SetResponse(TCannedResponse::Bytes(BytesToString(TCrypto::Encrypt(ToBytes(answer), ConnectionPassword()))));
  const TRequestAnswer result = TCommunicationModule::Communicate("<i_am_alive/>", ConnectionPassword(), FSettings, "");
  EXPECT_EQ(result.Result, rrOk);
  EXPECT_EQ(result.Text, answer);
}

struct TByteCase {
  unsigned char Byte;
  TRequestResult Result;
};

void PrintTo(const TByteCase& c, std::ostream* os) { *os << "byte " << static_cast<int>(c.Byte); }

class OneByteAnswerTest : public CommunicationTest, public ::testing::WithParamInterface<TByteCase> {};

TEST_P(OneByteAnswerTest, MapsToItsResultWithoutText) {
  // A one-byte body is treated as a status code, not as ciphertext.
  FServer.SetResponse(TCannedResponse::Bytes(std::string(1, static_cast<char>(GetParam().Byte))));
  const TRequestAnswer result = TCommunicationModule::Communicate("<i_am_alive/>", ConnectionPassword(), FSettings, "");
  // Names are compared so that a failure prints a readable result rather than a number.
  EXPECT_EQ(RequestResultName(result.Result), RequestResultName(GetParam().Result));
  EXPECT_EQ(result.Text, "");
  // The same through a nonce-keyed request.
  EXPECT_EQ(RequestResultName(TCommunicationModule::RegisterMe(FSettings).Result),
            RequestResultName(GetParam().Result));
}

// Both 0xF4 and 0x00 map to rrError.
INSTANTIATE_TEST_SUITE_P(Table, OneByteAnswerTest,
                         ::testing::Values(TByteCase{0xF0, rrNotRecognizeResponse}, TByteCase{0xF1, rrDecryptFailed},
                                           TByteCase{0xF2, rrNoChange}, TByteCase{0xF3, rrStationBanned},
                                           TByteCase{0xF4, rrError}, TByteCase{0x00, rrError}));

struct TBadBodyCase {
  std::string Name;
  std::function<std::string()> Body;
};

void PrintTo(const TBadBodyCase& c, std::ostream* os) { *os << c.Name; }

class UndecodableAnswerTest : public CommunicationTest, public ::testing::WithParamInterface<TBadBodyCase> {};

TEST_P(UndecodableAnswerTest, IsAnErrorNeverOk) {
  // Each case builds its body afresh through its function.
  FServer.SetResponse(TCannedResponse::Bytes(GetParam().Body()));
  const TRequestAnswer result = TCommunicationModule::Communicate("<i_am_alive/>", ConnectionPassword(), FSettings, "");
  EXPECT_EQ(result.Result, rrError);
  EXPECT_EQ(result.Text, "");
  // On failure the captured log lines are printed.
  EXPECT_TRUE(FLog.AnyStartsWith("decode response error=")) << ::testing::PrintToString(FLog.Lines());
}

// The cases are two status-like bytes, an empty body, 17 bytes that are not whole cipher blocks,
// ciphertext under another key, and valid ciphertext of bytes that are not UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Table, UndecodableAnswerTest,
    ::testing::Values(
        TBadBodyCase{"TwoBytes", [] { return std::string("\xF2\xF2"); }},
        TBadBodyCase{"Empty", [] { return std::string(); }},
        TBadBodyCase{"NotWholeBlocks", [] { return std::string(17, 'x'); }},
        // Another key: the padding of the last block comes out wrong.
        TBadBodyCase{"WrongKey",
                     [] { return BytesToString(TCrypto::Encrypt(ToBytes("<response/>"), ToBytes("other key"))); }},
        // Decrypts with valid padding, but is no text.
        TBadBodyCase{"NotUtf8",
                     [] { return BytesToString(TCrypto::Encrypt(ToBytes("\xC3\x28\xFF"), ToBytes(kConnectionPassword))); }}),
    [](const auto& info) { return info.param.Name; });

TEST(DecodeResponseTest, StreamIsReadFromItsStart) {
  const TBytes key = ToBytes("k");
  std::istringstream stream(BytesToString(TCrypto::Encrypt(ToBytes("hello"), key)));
  std::string skipped(5, '\0');
  stream.read(skipped.data(), 5);
  // Five bytes were already read, yet all of "hello" is decoded, so DecodeResponse rewinds the
  // stream before reading.
  const TRequestAnswer answer = TCommunicationModule::DecodeResponse(stream, key);
  EXPECT_EQ(answer.Result, rrOk);
  EXPECT_EQ(answer.Text, "hello");
}

TEST(RequestResultTest, NamesFollowTheOrder) {
  const std::vector<std::string> names{"rrError", "rrNotRecognizeResponse", "rrDecryptFailed",
                                       "rrOk",    "rrNoChange",             "rrStationBanned"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Relies on the enum values running from 0 to 5 in the order of names; reordering the enum
    // breaks this test.
    EXPECT_EQ(RequestResultName(static_cast<TRequestResult>(i)), names[i]);
  }
}

// ---- Failures ------------------------------------------------------------------

TEST_F(CommunicationTest, HttpErrorStatusIsACommunicateError) {
  // The body is valid ciphertext, so the error can only come from status 500.
  TCannedResponse response = TCannedResponse::Bytes(BytesToString(TCrypto::Encrypt(ToBytes("x"), ConnectionPassword())));
  response.Status = 500;
  response.Reason = "Internal Server Error";
  FServer.SetResponse(response);
  EXPECT_EQ(TCommunicationModule::Communicate("<i_am_alive/>", ConnectionPassword(), FSettings, "").Result, rrError);
  // Communicate logs its failure as "communicate error", while the token requests log it as "web
  // request failed".
  EXPECT_EQ(FLog.Count("communicate error HTTP error 500"), 1);
  EXPECT_EQ(TCommunicationModule::TestConnection(FSettings).Result, rrError);
  EXPECT_EQ(FLog.Count("web request failed HTTP error 500"), 1);
}

TEST_F(CommunicationTest, EmptyConnectionPasswordSendsNothing) {
  // An empty key sends nothing; each of the two calls logs its own line.
  EXPECT_EQ(TCommunicationModule::Communicate("<i_am_alive/>", {}, FSettings, "").Result, rrError);
  EXPECT_EQ(TCommunicationModule::CheckUser("<check/>", {}, FSettings).Result, rrError);
  EXPECT_EQ(FServer.RequestCount(), 0u);
  EXPECT_EQ(FLog.Count("No connection password: state is not exchanged"), 1);
  EXPECT_EQ(FLog.Count("No connection password: the user is not checked with the server"), 1);
}

TEST_F(CommunicationTest, ConnectionResetsGoToTheSocketErrorHandler) {
  std::vector<int> errors;
  std::mutex lock;
  TCommunicationModule::SetSocketErrorHandler([&](int error) {
    std::lock_guard guard(lock);
    errors.push_back(error);
  });
  // Every connection is reset instead of answered.
  FServer.SetResponse(TCannedResponse::WithAction(TCannedResponse::TAction::Reset));

  EXPECT_EQ(TCommunicationModule::Communicate("<i_am_alive/>", ConnectionPassword(), FSettings, "").Result, rrError);
  EXPECT_TRUE(FLog.AnyStartsWith("communicate error "));
  EXPECT_EQ(TCommunicationModule::RegisterMe(FSettings).Result, rrError);
  // Communicate and RegisterMe each pass ECONNRESET to the handler.
  EXPECT_EQ(errors, (std::vector<int>{ECONNRESET, ECONNRESET}));

  // Of the nonce-keyed requests only the registration counts resets.
  EXPECT_EQ(TCommunicationModule::TestConnection(FSettings).Result, rrError);
  EXPECT_EQ(TCommunicationModule::CheckUser("<check/>", ConnectionPassword(), FSettings).Result, rrError);
  // TestConnection adds nothing and CheckUser adds one, so 2 + 0 + 1 = 3.
  EXPECT_EQ(errors.size(), 3u);
}

TEST_F(CommunicationTest, RefusedConnectionIsNoReset) {
  int calls = 0;
  TCommunicationModule::SetSocketErrorHandler([&](int) { ++calls; });
  {
    // The server exists only inside this block; its URL is taken while it listens and used after
    // it is gone.
    testing::TRecordingHttpServer gone;
    FSettings.SetServerUrl(gone.BaseUrl() + "/");
  }
  EXPECT_EQ(TCommunicationModule::Communicate("<i_am_alive/>", ConnectionPassword(), FSettings, "").Result, rrError);
  EXPECT_EQ(TCommunicationModule::RegisterMe(FSettings).Result, rrError);
  // A refused connection never reaches the socket error handler, neither from Communicate nor from
  // RegisterMe.
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(FLog.AnyStartsWith("communicate error "));
  EXPECT_TRUE(FLog.AnyStartsWith("web request failed "));
}

TEST_F(CommunicationTest, SilentServerEndsTheDirectoryRequestAfterItsShortReadTimeout) {
  // The server accepts the request but never answers.
  FServer.SetResponse(TCannedResponse::WithAction(TCannedResponse::TAction::Stall));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(TCommunicationModule::GetStationDirectory(FSettings).Result, rrError);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The wide window, from 1.5 s up to 15 s, checks that a read timeout ended the request without
  // depending on its exact length.
  EXPECT_GE(elapsed, std::chrono::milliseconds(1500));
  EXPECT_LT(elapsed, std::chrono::seconds(15));
  EXPECT_TRUE(FLog.AnyStartsWith("web request failed "));
}

struct TOversizeCase {
  std::string Name;
  bool ContentLength;
};

void PrintTo(const TOversizeCase& c, std::ostream* os) { *os << c.Name; }

class OversizedAnswerTest : public CommunicationTest, public ::testing::WithParamInterface<TOversizeCase> {};

TEST_P(OversizedAnswerTest, IsRefused) {
  // The body is 16 bytes over kMaxHttpAnswerSize.
  TCannedResponse response = TCannedResponse::Bytes(std::string(kMaxHttpAnswerSize + 16, 'x'));
  // Covers both a size announced in the header and a body read until the connection closes.
  response.SendContentLength = GetParam().ContentLength;
  FServer.SetResponse(response);
  EXPECT_EQ(TCommunicationModule::Communicate("<i_am_alive/>", ConnectionPassword(), FSettings, "").Result, rrError);
  EXPECT_TRUE(FLog.AnyStartsWith("communicate error The answer is larger than"))
      << ::testing::PrintToString(FLog.Lines());
}

INSTANTIATE_TEST_SUITE_P(Table, OversizedAnswerTest,
                         ::testing::Values(TOversizeCase{"Announced", true}, TOversizeCase{"ReadToTheEnd", false}),
                         [](const auto& info) { return info.param.Name; });

// ---- Secrets -----------------------------------------------------------------

TEST_F(CommunicationTest, NoSecretReachesTheLog) {
  std::vector<std::string> nonces;
  std::mutex lock;
  FServer.SetHandler([&](const TRecordedRequest& request) {
    // Each token parameter name is tried; Communicate's request carries none and adds no nonce.
    for (const char* name : {"register_me", "test", "give_station_register", "add_ws", "key"}) {
      const std::string token = request.QueryValue(name);
      if (token.empty()) continue;
      std::lock_guard guard(lock);
      nonces.push_back(NonceOfToken(token));
    }
    // 0xF2 maps to rrNoChange, so every call ends on a status byte without a body to decode.
    return TCannedResponse::Bytes("\xF2");
  });
  // "1" adds a nochange code to the state request.
  TCommunicationModule::Communicate("<i_am_alive/>", ConnectionPassword(), FSettings, "1");
  TCommunicationModule::RegisterMe(FSettings);
  TCommunicationModule::TestConnection(FSettings);
  TCommunicationModule::GetStationDirectory(FSettings);
  TCommunicationModule::RegisterStation("<add_workstation/>", FSettings);
  TCommunicationModule::GetAutoLogonInfo(FSettings);

  // One nonce for each of the five token requests.
  ASSERT_EQ(nonces.size(), 5u);
  // The password hash appears in the log only masked, on three lines.
  EXPECT_EQ(FLog.Count("hash=***"), 3);
  // Neither the Base64 hash nor the connection password may appear in any log line.
  std::vector<std::string> secrets{FSettings.PasswordHash(), kConnectionPassword};
  for (const auto& nonce : nonces) {
    if (nonce.size() >= 6) secrets.push_back(nonce);  // shorter ones may appear in any number
  }
  // Every captured log line is checked against every secret.
  for (const auto& line : FLog.Lines()) {
    for (const auto& secret : secrets) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace kestrum
