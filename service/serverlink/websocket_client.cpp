// Asio uses standalone fences, which the thread sanitizer cannot model; its
// warning about them would stop a -Werror sanitizer build. First in the file, so
// it covers the standard headers too.
#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "service/serverlink/websocket_client.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "common/logger.h"

namespace kestrum {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

namespace {

// A close handshake never holds up the stop of the service for long.
constexpr std::chrono::milliseconds kMaxCloseWait{2000};
// After a cancelled attempt the operations in flight end at once; this only bounds a stuck resolver.
constexpr std::chrono::milliseconds kCancelWait{2000};

// Tells a literal IPv4 or IPv6 address from a host name. The answer decides between SNI with a
// name check and an IP check in the TLS handshake.
bool IsIpAddress(const std::string& AHost) {
  boost::system::error_code error;
  asio::ip::make_address(AHost, error);
  return !error;
}

}  // namespace

// Holds one websocket stream, plain or TLS, and runs all of its asynchronous work on FStrand
// inside FIo, served by FThread. Callers' threads post work to the strand, and Connect waits on
// FDone under FLock for the chain's outcome.
class TWebsocketClient::TImpl {
 public:
  using TPlain = websocket::stream<beast::tcp_stream>;
  using TSecure = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

  TImpl(TWebsocketClientOptions AOptions, TMessageHandler AOnMessage, TNotifyHandler AOnOpened,
        TNotifyHandler AOnClosed)
      : FOptions(std::move(AOptions)),
        FOnMessage(std::move(AOnMessage)),
        FOnOpened(std::move(AOnOpened)),
        FOnClosed(std::move(AOnClosed)) {
    // Exactly one of FSecure and FPlain is created, and WithStream relies on that to pick the
    // stream. The TLS context is configured before the stream is built on it.
    if (FOptions.Target.Secure) {
      ConfigureTls();
      FSecure = std::make_unique<TSecure>(FStrand, FSsl);
    } else {
      FPlain = std::make_unique<TPlain>(FStrand);
    }
    // The thread starts after every member it uses is built. FWork keeps run() from returning
    // while nothing is queued.
    FThread = std::thread([this] { RunIo(); });
  }

  ~TImpl() { Close(); }

  void Connect() {
    {
      std::lock_guard lock(FLock);
      // Once a client has been cancelled it cannot connect again, because FCancelled is never
      // reset.
      if (FCancelled) throw std::runtime_error("Connection cancelled");
      FConnectDone = false;
      FConnectError.clear();
    }
    // The whole chain runs on the strand: resolve, connect, TLS handshake, then upgrade. Each
    // outcome ends in FinishConnect, which sets FConnectDone and wakes this wait.
    asio::post(FStrand, [this] { StartResolve(); });
    std::unique_lock lock(FLock);
    // On time-out the attempt is cancelled, the chain gets up to kCancelWait to report, and the
    // time-out is raised in either case.
    if (!FDone.wait_for(lock, FOptions.Timeout, [this] { return FConnectDone; })) {
      // Cancel takes FLock itself, so the lock is released around the call; the mutex is not
      // recursive.
      lock.unlock();
      Cancel();
      lock.lock();
      FDone.wait_for(lock, kCancelWait, [this] { return FConnectDone; });
      throw std::runtime_error("Connection timed out");
    }
    if (!FConnectError.empty()) throw std::runtime_error(FConnectError);
  }

  void Cancel() {
    {
      std::lock_guard lock(FLock);
      FCancelled = true;
    }
    // Closing the lowest layer makes a pending connect, handshake or read complete with an error.
    // That error ends the chain through FinishConnect or HandleClosed.
    asio::post(FStrand, [this] {
      FResolver.cancel();
      WithStream([](auto& ws) { beast::get_lowest_layer(ws).close(); });
    });
  }

  bool Connected() const { return FConnected.load(); }

  bool Send(TBytes AData) {
    // Checked here and again in QueueWrite on the strand, since the connection can drop between
    // the post and its run.
    if (!FConnected.load()) return false;
    asio::post(FStrand, [this, data = std::move(AData)]() mutable { QueueWrite(std::move(data)); });
    return true;
  }

  void Close() {
    // Once the thread has been joined, a second Close, or the destructor after Close, does
    // nothing.
    if (!FThread.joinable()) return;
    if (FConnected.load()) {
      // The promise is shared because the close handler may run after this function has stopped
      // waiting, or be dropped unrun with FIo.
      auto closed = std::make_shared<std::promise<void>>();
      std::future<void> done = closed->get_future();
      asio::post(FStrand, [this, closed] {
        WithStream([closed](auto& ws) {
          ws.async_close(websocket::close_code::normal, [closed](beast::error_code) { closed->set_value(); });
        });
      });
      // Waits at most the smaller of the option time-out and kMaxCloseWait; for example, a Timeout
      // of 20000 ms gives 2000 ms.
      done.wait_for(std::min<std::chrono::milliseconds>(FOptions.Timeout, kMaxCloseWait));
    }
    // Releasing the work guard and stopping FIo lets run() return so the join can finish. Handlers
    // still queued are dropped, not run.
    FWork.reset();
    FIo.stop();
    FThread.join();
    FConnected.store(false);
    // NotifyClosed runs OnClosed only if a connection once succeeded and no earlier close has
    // already reported it.
    NotifyClosed();
  }

 private:
  template <class F>
  void WithStream(F&& AAction) {
    if (FSecure) {
      AAction(*FSecure);
    } else {
      AAction(*FPlain);
    }
  }

  void ConfigureTls() {
    // Refuses any protocol version below TLS 1.2.
    SSL_CTX_set_min_proto_version(FSsl.native_handle(), TLS1_2_VERSION);
    // With NoVerify no CA is loaded, and the peer's certificate is not checked.
    if (FOptions.NoVerify) {
      FSsl.set_verify_mode(ssl::verify_none);
      return;
    }
    FSsl.set_default_verify_paths();
    // The extra CA file adds to the system store; it does not replace it.
    if (!FOptions.CAFile.empty()) FSsl.load_verify_file(FOptions.CAFile);
    FSsl.set_verify_mode(ssl::verify_peer);
  }

  // An exception escaping a handler is logged and run() is entered again, so one failing callback
  // does not end the I/O thread. The loop ends only when run() returns normally after stop.
  void RunIo() {
    for (;;) {
      try {
        FIo.run();
        return;
      } catch (const std::exception& e) {
        TLogger::Warning(std::string("Websocket client error ") + e.what());
      }
    }
  }

  // Records the outcome of the connect chain, where an empty AError means success. notify_all
  // wakes the Connect waiting on FDone.
  void FinishConnect(std::string AError) {
    std::lock_guard lock(FLock);
    FConnectError = std::move(AError);
    FConnectDone = true;
    FDone.notify_all();
  }

  bool CancelledNow() {
    std::lock_guard lock(FLock);
    return FCancelled;
  }

  void StartResolve() {
    // Cancellation is checked before each step, so a Cancel that lands between steps stops the
    // chain at the next one.
    if (CancelledNow()) return FinishConnect("Connection cancelled");
    FResolver.async_resolve(FOptions.Target.Host, FOptions.Target.Port,
                            [this](beast::error_code ec, tcp::resolver::results_type results) {
                              if (ec) return FinishConnect("Cannot resolve the host: " + ec.message());
                              WithStream([this, &results](auto& ws) { StartConnect(ws, results); });
                            });
  }

  template <class Stream>
  void StartConnect(Stream& ws, const tcp::resolver::results_type& AResults) {
    if (CancelledNow()) return FinishConnect("Connection cancelled");
    auto& layer = beast::get_lowest_layer(ws);
    // The tcp_stream's own deadline bounds the TCP connect and, later, the TLS handshake; each
    // step restarts it at the full Timeout.
    layer.expires_after(FOptions.Timeout);
    layer.async_connect(AResults, [this, &ws](beast::error_code ec, const tcp::endpoint&) {
      if (ec) return FinishConnect("Cannot connect: " + ec.message());
      if constexpr (std::is_same_v<Stream, TSecure>) {
        StartTlsHandshake(ws);
      } else {
        StartUpgrade(ws);
      }
    });
  }

  void StartTlsHandshake(TSecure& ws) {
    SSL* connection = ws.next_layer().native_handle();
    const std::string& host = FOptions.Target.Host;
    // Host names get SNI and, when verifying, a host-name check. Literal addresses get no SNI and
    // are checked against the certificate's IP entries instead.
    if (!IsIpAddress(host)) {
      SSL_set_tlsext_host_name(connection, host.c_str());
      if (!FOptions.NoVerify) SSL_set1_host(connection, host.c_str());
    } else if (!FOptions.NoVerify) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(connection), host.c_str());
    }
    beast::get_lowest_layer(ws).expires_after(FOptions.Timeout);
    ws.next_layer().async_handshake(ssl::stream_base::client, [this, &ws](beast::error_code ec) {
      if (ec) return FinishConnect("TLS handshake failed: " + ec.message());
      StartUpgrade(ws);
    });
  }

  template <class Stream>
  void StartUpgrade(Stream& ws) {
    if (CancelledNow()) return FinishConnect("Connection cancelled");
    // The websocket keeps its own time-outs from here on.
    beast::get_lowest_layer(ws).expires_never();
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = FOptions.Timeout;
    // The ping loop's answer time-out notices a silent server; no idle limit here.
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws.set_option(limits);
    // A message larger than MaxMessageSize fails the read, which is then handled as a close.
    ws.read_message_max(FOptions.MaxMessageSize);
    ws.binary(true);
    ws.async_handshake(HostHeader(), FOptions.Target.Resource, [this, &ws](beast::error_code ec) {
      if (ec) return FinishConnect("Websocket upgrade failed: " + ec.message());
      // FConnected is set and OnOpened runs before Connect is woken, so the caller sees an opened
      // connection on return.
      FConnected.store(true);
      if (FOnOpened) FOnOpened();
      FinishConnect({});
      StartRead(ws);
    });
  }

  // IPv6 literals are bracketed, and the port is appended only when it differs from the scheme's
  // default. For example, host ::1 on port 8443, secure, gives "[::1]:8443", while a host name on
  // port 443, secure, gives the name alone.
  std::string HostHeader() const {
    const TWebsocketTarget& target = FOptions.Target;
    std::string host = target.Host.find(':') != std::string::npos ? "[" + target.Host + "]" : target.Host;
    const std::string defaultPort = target.Secure ? "443" : "80";
    if (target.Port != defaultPort) host += ":" + target.Port;
    return host;
  }

  template <class Stream>
  void StartRead(Stream& ws) {
    // Each read handler starts the next read, so one read is pending for as long as the connection
    // lasts. Any read error ends the loop and reports the close.
    ws.async_read(FBuffer, [this, &ws](beast::error_code ec, std::size_t) {
      if (ec) return HandleClosed();
      if (ws.got_binary()) {
        // The message is copied out and the buffer emptied before the callback runs, leaving
        // FBuffer free for the next read.
        TBytes data(FBuffer.size());
        asio::buffer_copy(asio::buffer(data), FBuffer.data());
        FBuffer.consume(FBuffer.size());
        TBytes reply;
        try {
          if (FOnMessage) reply = FOnMessage(data);
        } catch (const std::exception& e) {
          TLogger::Warning(std::string("Websocket message handling error ") + e.what());
        }
        // A reply goes through the same write queue as Send. A handler that raised sends nothing.
        if (!reply.empty() && FConnected.load()) QueueWrite(std::move(reply));
      } else {
        FBuffer.consume(FBuffer.size());
        TLogger::Fine("Websocket text message ignored");
      }
      StartRead(ws);
    });
  }

  void QueueWrite(TBytes AData) {
    if (!FConnected.load()) return;
    FWrites.push_back(std::move(AData));
    // Only the first queued message starts a write. The rest wait for the running write to
    // complete, since a websocket stream allows one write at a time.
    if (FWrites.size() == 1) WriteNext();
  }

  void WriteNext() {
    WithStream([this](auto& ws) {
      ws.binary(true);
      ws.async_write(asio::buffer(FWrites.front()), [this, &ws](beast::error_code ec, std::size_t) {
        // The front entry must stay alive until its write completes, so it is popped only here.
        FWrites.pop_front();
        if (ec) {
          // The read then fails as well and reports the close.
          FWrites.clear();
          beast::get_lowest_layer(ws).close();
          return;
        }
        if (!FWrites.empty()) WriteNext();
      });
    });
  }

  void HandleClosed() {
    FConnected.store(false);
    FWrites.clear();
    NotifyClosed();
  }

  void NotifyClosed() {
    // exchange lets the notification run at most once, even when both HandleClosed and Close reach
    // it.
    if (OpenedOnce() && !FClosedNotified.exchange(true) && FOnClosed) FOnClosed();
  }

  bool OpenedOnce() const {
    std::lock_guard lock(FLock);
    return FConnectDone && FConnectError.empty();
  }

  const TWebsocketClientOptions FOptions;
  const TMessageHandler FOnMessage;
  const TNotifyHandler FOnOpened;
  const TNotifyHandler FOnClosed;

  // Declared first, destroyed last: pending handlers go with it, never run.
  asio::io_context FIo;
  asio::strand<asio::io_context::executor_type> FStrand{asio::make_strand(FIo)};
  asio::executor_work_guard<asio::io_context::executor_type> FWork{asio::make_work_guard(FIo)};
  ssl::context FSsl{ssl::context::tls_client};
  tcp::resolver FResolver{FStrand};
  std::unique_ptr<TPlain> FPlain;
  std::unique_ptr<TSecure> FSecure;
  beast::flat_buffer FBuffer;
  // Touched on the strand only.
  std::deque<TBytes> FWrites;

  mutable std::mutex FLock;
  std::condition_variable FDone;
  // FConnectDone, FCancelled and FConnectError are guarded by FLock; FDone is signalled when
  // FConnectDone turns true.
  bool FConnectDone = false;
  bool FCancelled = false;
  std::string FConnectError;
  std::atomic<bool> FConnected{false};
  std::atomic<bool> FClosedNotified{false};
  std::thread FThread;
};

TWebsocketClient::TWebsocketClient(TWebsocketClientOptions AOptions, TMessageHandler AOnMessage,
                                   TNotifyHandler AOnOpened, TNotifyHandler AOnClosed)
    : FImpl(std::make_unique<TImpl>(std::move(AOptions), std::move(AOnMessage), std::move(AOnOpened),
                                    std::move(AOnClosed))) {}

// Destroying the impl runs its Close, which joins the I/O thread.
TWebsocketClient::~TWebsocketClient() = default;

void TWebsocketClient::Connect() { FImpl->Connect(); }
void TWebsocketClient::Cancel() { FImpl->Cancel(); }
bool TWebsocketClient::Connected() const { return FImpl->Connected(); }
bool TWebsocketClient::Send(TBytes AData) { return FImpl->Send(std::move(AData)); }
void TWebsocketClient::Close() { FImpl->Close(); }

}  // namespace kestrum
