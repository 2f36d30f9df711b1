// TLS of the server requests: which URLs get it, and the certificate checks
// against "openssl s_server" with certificates made for the test.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <regex>
#include <string>

#include "common/communication.h"
#include "common/http_client.h"
#include "common/utils.h"
#include "tests/support/child_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/recording_http_server.h"
#include "tests/support/temp_root.h"

namespace kestrum {
namespace {

using namespace std::chrono_literals;

// Both the certificate generation and the s_server child process run this absolute path.
constexpr const char* kOpenssl = "/usr/bin/openssl";

// One row of the UsesTls table: a URL and whether it should get TLS.
struct TTlsCase {
  std::string Url;
  bool Tls;
};

// Lets gtest name each parameterized case by its URL instead of printing the struct's bytes.
void PrintTo(const TTlsCase& c, std::ostream* os) { *os << c.Url; }

class UsesTlsTest : public ::testing::TestWithParam<TTlsCase> {};

TEST_P(UsesTlsTest, LooksAtTheSchemeInAnyCase) { EXPECT_EQ(UsesTls(GetParam().Url), GetParam().Tls) << GetParam().Url; }

INSTANTIATE_TEST_SUITE_P(Table, UsesTlsTest,
                         ::testing::Values(TTlsCase{"https://lab:8080/kestrum/guard", true},
                                           TTlsCase{"HTTPS://LAB:8080/kestrum/guard", true},
                                           TTlsCase{"hTtPs://lab", true}, TTlsCase{"http://lab:8080/kestrum", false},
                                           TTlsCase{" https://lab", false}, TTlsCase{"https:/lab", false},
                                           TTlsCase{"httpsx://lab", false}, TTlsCase{"", false}));

// The handshake cannot complete against the recording server, so SendHttpRequest throws. The check
// is on the raw bytes the server recorded, proving that the upper-case scheme still chose TLS.
TEST(HttpClientTest, CapitalHttpsStillSpeaksTls) {
  testing::TRecordingHttpServer server;
  THttpRequest request;
  request.Url = "HTTPS://127.0.0.1:" + std::to_string(server.Port()) + "/kestrum/guard?test=x";
  // These timeouts bound how long the failed handshake can hold up the test.
  request.ConnectTimeoutMs = 5000;
  request.ReadTimeoutMs = 2000;
  EXPECT_THROW(SendHttpRequest(request), EHttpError);
  ASSERT_TRUE(server.WaitForRequests(1, 5s));
  const std::string raw = server.LastRequest().Raw;
  // A TLS handshake record (0x16) came, not a request line.
  ASSERT_FALSE(raw.empty());
  EXPECT_EQ(static_cast<unsigned char>(raw[0]), 0x16);
}

// A plain request reaches the server as HTTP/1.0, with the path and query unchanged.
TEST(HttpClientTest, PlainHttpSendsARequestLine) {
  testing::TRecordingHttpServer server;
  THttpRequest request;
  request.Url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/kestrum/guard?test=x";
  EXPECT_EQ(SendHttpRequest(request).Status, 200);
  EXPECT_EQ(server.LastRequest().RequestLine, "GET /kestrum/guard?test=x HTTP/1.0");
}

// A TLS server with a certificate for `subjectAltName`, answering every request
// with a status page (HTML: no cipher text, so a request that got through the
// handshake ends in "decode response error=").
class TlsServerTest : public ::testing::Test {
 protected:
  // Makes a self-signed P-256 certificate whose subjectAltName is the argument, then starts
  // s_server with it. The port is read from the server's "ACCEPT" line, because s_server is
  // started on port 0 and so the port is known only from its output.
  void StartServer(const std::string& subjectAltName) {
    const std::string key = FRoot / "server.key";
    FCertificate = FRoot / "server.pem";
    const auto [code, output] = testing::ChildProcess::Run(
        kOpenssl,
        {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key,
         "-out", FCertificate, "-days", "2", "-subj", "/CN=Kestrum test server", "-addext",
         "subjectAltName=" + subjectAltName},
        {}, FRoot / "req.out");
    // The req output file is shown when certificate generation fails.
    ASSERT_EQ(code, 0) << output;
    FServer.emplace(kOpenssl,
                    std::vector<std::string>{"s_server", "-accept", "127.0.0.1:0", "-cert", FCertificate, "-key", key,
                                             "-www"},
                    std::map<std::string, std::string>{}, FRoot / "s_server.out");
    // `match` holds iterators into FOutput. FOutput is a member and is not written again after the
    // successful search, so match[1] is still valid at the SetServerUrl call.
    std::smatch match;
    const std::regex accept("ACCEPT 127\\.0\\.0\\.1:([0-9]+)");
    ASSERT_TRUE(testing::WaitUntil(
        [&] {
          FOutput = FServer->Output();
          return std::regex_search(FOutput, match, accept);
        },
        10s))
        << FOutput;
    FSettings.SetServerUrl("https://127.0.0.1:" + match[1].str() + "/");
  }

  // Members are built in declaration order, so FPlatform gets an existing FRoot. They are
  // destroyed in reverse order, so the server process goes before its directory.
  testing::TempRoot FRoot;
  testing::ScopedPlatform FPlatform{FRoot};
  testing::TLogCapture FLog;
  TSettings FSettings;
  std::string FCertificate;
  std::string FOutput;
  // Empty until StartServer, which needs the certificate before the server can run.
  std::optional<testing::ChildProcess> FServer;
};

// The self-signed certificate is not trusted, so the handshake fails: the failure is logged as a
// web request failure, and no response is ever decoded.
TEST_F(TlsServerTest, UnknownCertificateIsRefused) {
  StartServer("IP:127.0.0.1");
  EXPECT_EQ(TCommunicationModule::TestConnection(FSettings).Result, rrError);
  EXPECT_TRUE(FLog.AnyStartsWith("web request failed ")) << ::testing::PrintToString(FLog.Lines());
  EXPECT_FALSE(FLog.AnyStartsWith("decode response error="));
}

// Naming the certificate as ServerCAFile lets the handshake pass. The result is still rrError,
// because the -www page is not a valid response, so the log shows a decode error and no request
// failure.
TEST_F(TlsServerTest, ExtraCaFileMakesTheLabsCertificateTrusted) {
  StartServer("IP:127.0.0.1");
  TUtils::WriteRegistryKey("ServerCAFile", FCertificate);
  EXPECT_EQ(TCommunicationModule::TestConnection(FSettings).Result, rrError);
  EXPECT_FALSE(FLog.AnyStartsWith("web request failed ")) << ::testing::PrintToString(FLog.Lines());
  EXPECT_TRUE(FLog.AnyStartsWith("decode response error="));
}

TEST_F(TlsServerTest, TrustedCertificateForAnotherNameIsRefused) {
  StartServer("DNS:lab-server.example");
  TUtils::WriteRegistryKey("ServerCAFile", FCertificate);
  EXPECT_EQ(TCommunicationModule::TestConnection(FSettings).Result, rrError);
  EXPECT_TRUE(FLog.AnyStartsWith("web request failed ")) << ::testing::PrintToString(FLog.Lines());
  EXPECT_FALSE(FLog.AnyStartsWith("decode response error="));
}

// TLSNoVerify "1" skips both the trust check and the name check. TestConnection and
// GetStationDirectory each log the warning once, giving 2.
TEST_F(TlsServerTest, SwitchedOffVerificationIsAWarningAtEachUse) {
  StartServer("DNS:lab-server.example");
  TUtils::WriteRegistryKey("TLSNoVerify", "1");
  const std::string warning =
      "TLS certificate verification is switched off (TLSNoVerify): the server is not authenticated";
  EXPECT_EQ(TCommunicationModule::TestConnection(FSettings).Result, rrError);
  EXPECT_TRUE(FLog.AnyStartsWith("decode response error=")) << ::testing::PrintToString(FLog.Lines());
  EXPECT_EQ(TCommunicationModule::GetStationDirectory(FSettings).Result, rrError);
  EXPECT_EQ(FLog.Count(warning), 2);

  // Any other value keeps the checks.
  FLog.Clear();
  // With "0", verification is back, so the certificate for another name fails again and no warning
  // is logged.
  TUtils::WriteRegistryKey("TLSNoVerify", "0");
  EXPECT_EQ(TCommunicationModule::TestConnection(FSettings).Result, rrError);
  EXPECT_TRUE(FLog.AnyStartsWith("web request failed "));
  EXPECT_EQ(FLog.Count(warning), 0);
}

}  // namespace
}  // namespace kestrum
