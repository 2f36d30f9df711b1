// The secure websocket: TLS 1.2 or newer with the server's certificate checked
// against the system store plus the key-store value "ServerCAFile", and
// "TLSNoVerify" as the explicit way out.

// Asio uses standalone fences, which the thread sanitizer cannot model; its
// warning about them would stop a -Werror sanitizer build. First in the file, so
// it covers the standard headers too.
#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "common/logger.h"
#include "common/settings.h"
#include "common/utils.h"
#include "service/serverlink/server_request.h"
#include "service/serverlink/socket_connector.h"
#include "tests/support/child_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_root.h"
#include "tests/unit/service/serverlink_fakes.h"

namespace kestrum {
namespace {

using testing::FakeLinkState;
using testing::ScopedPlatform;
using testing::TempRoot;
using testing::TLogCapture;
using testing::WaitUntil;

// Members are built in declaration order: the temporary root and platform first, then the
// settings, event, fake state and request handler, and the connector last, since it is handed the
// three before it. They are destroyed in reverse, so the connector goes first.
class SecureWebsocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Finest lets every level through, so no log line the test searches for is dropped by level
    // before the capture sees it.
    TLogger::SetMainLevel(logFinest);
    root.WriteFile("sim/station.json", R"({"computer_name": "LAB-07"})");
    settings.SetUseWebsockets(true);
  }

  TempRoot root;
  ScopedPlatform platform{root};
  TLogCapture log;
  TSettings settings;
  TSyncEvent answerEvent;
  // The fake state signals answerEvent, and the request handler and connector below both use this
  // same state object.
  FakeLinkState state{answerEvent};
  TServerRequestHandler requests{state};
  TSocketConnector connector{settings, state, requests};
};

// A self-signed server certificate for one subject alternative name.
struct TestCertificate {
  // Builds a self-signed certificate from a fresh P-256 key. Its validity runs from a minute ago
  // to an hour ahead, so a small clock difference cannot make it not yet valid.
  explicit TestCertificate(const std::string& ASubjectAltName) {
    Key = EVP_EC_gen("P-256");
    Cert = X509_new();
    // The value 2 means X.509 version 3, which the extensions added below need.
    X509_set_version(Cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(Cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(Cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(Cert), 3600);
    X509_set_pubkey(Cert, Key);
    X509_NAME* name = X509_get_subject_name(Cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("lab server"), -1,
                               -1, 0);
    // Issuer equals subject: the certificate signs itself.
    X509_set_issuer_name(Cert, name);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The same certificate is both issuer and subject, so extensions that refer to the issuer
    // resolve to it.
    X509V3_set_ctx(&context, Cert, Cert, nullptr, nullptr, 0);
    // CA:TRUE lets the certificate serve as its own trust anchor when it is read from a CA file.
    // The alternative name is the only thing that differs between the certificates the test
    // compares.
    for (const auto& [nid, value] : {std::pair{NID_basic_constraints, std::string("critical,CA:TRUE")},
                                     std::pair{NID_subject_alt_name, ASubjectAltName}}) {
      X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
      X509_add_ext(Cert, extension, -1);
      // X509_add_ext stores its own copy, so the one made here is freed at once.
      X509_EXTENSION_free(extension);
    }
    X509_sign(Cert, Key, EVP_sha256());
  }
  // The struct owns the key and the certificate. The test holds them by const reference and never
  // copies them.
  ~TestCertificate() {
    X509_free(Cert);
    EVP_PKEY_free(Key);
  }
  // The memory BIO's data is not NUL-terminated and belongs to the BIO. It is therefore copied by
  // its length before the BIO is freed.
  std::string Pem() const {
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(out, Cert);
    char* data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    std::string pem(data, static_cast<std::size_t>(size));
    BIO_free(out);
    return pem;
  }

  EVP_PKEY* Key = nullptr;
  X509* Cert = nullptr;
};

// A wss server on 127.0.0.1 that completes the TLS and websocket handshakes and
// counts the connections that got that far and those that failed on the way.
// The counts change on the server's thread, after the client has its result.
class TestTlsWebsocketServer {
 public:
  // Binding to port 0 lets the system pick a free port, which Port() reads back. The first accept
  // is queued before the thread starts, so run() has work and does not return at once.
  explicit TestTlsWebsocketServer(const TestCertificate& ACertificate) {
    namespace asio = boost::asio;
    SSL_CTX_use_certificate(FSsl.native_handle(), ACertificate.Cert);
    SSL_CTX_use_PrivateKey(FSsl.native_handle(), ACertificate.Key);
    FAcceptor.open(asio::ip::tcp::v4());
    FAcceptor.bind({asio::ip::make_address("127.0.0.1"), 0});
    FAcceptor.listen();
    Accept();
    FThread = std::thread([this] { FIo.run(); });
  }
  // Stopping the context makes run() return on the server thread, and only then is it joined.
  ~TestTlsWebsocketServer() {
    FIo.stop();
    FThread.join();
  }
  int Port() const { return FAcceptor.local_endpoint().port(); }
  int Opened() const { return FOpened.load(); }
  int Failed() const { return FFailed.load(); }

 private:
  using TStream = boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>>;

  // Each accepted socket takes the TLS handshake and then the websocket accept. A failure at
  // either step counts once in FFailed; getting through both counts in FOpened. An accept error
  // returns without queuing another accept.
  void Accept() {
    FAcceptor.async_accept([this](boost::beast::error_code ec, boost::asio::ip::tcp::socket socket) {
      if (ec) return;
      auto ws = std::make_shared<TStream>(std::move(socket), FSsl);
      ws->next_layer().async_handshake(boost::asio::ssl::stream_base::server, [this, ws](boost::beast::error_code e1) {
        if (e1) {
          ++FFailed;
          return;
        }
        ws->async_accept([this, ws](boost::beast::error_code e2) {
          if (e2) {
            ++FFailed;
            return;
          }
          ++FOpened;
          auto buffer = std::make_shared<boost::beast::flat_buffer>();
          // The handler captures the stream and the buffer, so both stay alive until the read
          // ends. Its result is ignored; the read only keeps the connection open.
          ws->async_read(*buffer, [ws, buffer](boost::beast::error_code, std::size_t) {});
        });
      });
      // The next accept is queued at once, without waiting for this connection's handshakes.
      Accept();
    });
  }

  boost::asio::io_context FIo;
  boost::asio::ssl::context FSsl{boost::asio::ssl::context::tls_server};
  boost::asio::ip::tcp::acceptor FAcceptor{FIo};
  // These counters are atomic because the server thread writes them while the test thread reads
  // them.
  std::atomic<int> FOpened{0};
  std::atomic<int> FFailed{0};
  std::thread FThread;
};

TEST_F(SecureWebsocketTest, TheServerCertificateIsChecked) {
  const TestCertificate good("IP:127.0.0.1");
  const TestCertificate otherName("DNS:other.example");
  root.WriteFile("ca/good.pem", good.Pem());
  root.WriteFile("ca/other.pem", otherName.Pem());
  settings.SetWebsocketTimeout(5000);
  struct Case {
    std::string name;
    const TestCertificate& served;
    std::string caFile;  // relative to the root; empty: the system store only
    bool noVerify;
    bool connects;
  };
  // The unknown-issuer case has no CA file, and its self-signed certificate is not in the system
  // store. The other-name case trusts its certificate through the file, but the name does not
  // match. With TLSNoVerify, that same mismatched certificate connects.
  const std::vector<Case> cases = {
      {"trusted through ServerCAFile", good, "ca/good.pem", false, true},
      {"unknown issuer", good, "", false, false},
      {"certificate for another name", otherName, "ca/other.pem", false, false},
      {"verification switched off", otherName, "", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.Clear();
    TUtils::WriteRegistryKey("ServerCAFile", c.caFile.empty() ? "" : root / c.caFile);
    TUtils::WriteRegistryKey("TLSNoVerify", c.noVerify ? "1" : "0");
    // A new server each pass gives fresh counters and a fresh port.
    TestTlsWebsocketServer tls(c.served);
    settings.SetServerUrl("https://127.0.0.1:" + std::to_string(tls.Port()) + "/kestrum");
    // Whatever the previous pass left is dropped before the link is registered again and a
    // reconnect is asked for. RefreshState then makes the one connection attempt that is checked.
    connector.DropConnection();
    state.Register("link-key");
    connector.SetNeedToReconnect(true);
    connector.RefreshState();
    EXPECT_EQ(connector.GetConnected(), c.connects);
    // The server's side of the one connection may still be under way.
    EXPECT_TRUE(WaitUntil([&] { return tls.Opened() + tls.Failed() > 0; }, std::chrono::seconds(10)));
    // Exactly one connection reaches the server either way. A client that rejects the certificate
    // leaves the server's handshake failed.
    EXPECT_EQ(tls.Opened(), c.connects ? 1 : 0);
    EXPECT_EQ(tls.Failed(), c.connects ? 0 : 1);
    EXPECT_EQ(log.AnyContains("Start web socket connection exception "), !c.connects);
    EXPECT_EQ(log.AnyContains("TLS certificate verification is switched off"), c.noVerify);
    // The connection is dropped before the server goes out of scope at the end of the pass.
    connector.DropConnection();
  }
}

}  // namespace
}  // namespace kestrum
