/*
 * Runs one websocket connection of the lab server on the thread that calls ServeWebsocket.
 * TWsSession first finishes reading the HTTP upgrade request whose head was already read
 * elsewhere. It then asks TLabProtocol whether to accept it, and either writes a refusal or
 * completes the websocket handshake. After that it opens a protocol channel, reads binary messages
 * in a loop and hands each to the protocol. The protocol's answers and any commands posted from
 * other threads go through a single write queue. Each handler holds a shared pointer to the
 * session, so the session lives while an operation is pending.
 */
#include "tools/labsim/ws_session.h"

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <memory>

namespace kestrum::labsim {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr std::size_t kMaxUpgradeHeader = 16 * 1024;

class TWsSession : public std::enable_shared_from_this<TWsSession> {
 public:
  TWsSession(tcp::socket socket, TLabProtocol& protocol, const TWsOptions& options)
      : FWs(beast::tcp_stream(std::move(socket))), FProtocol(protocol), FOptions(options) {
    FParser.header_limit(kMaxUpgradeHeader);
    // Upgrade requests carry no body, and none is accepted.
    FParser.body_limit(0);
  }

  void Start(const std::string& head) {
    // The head was read before labsim knew the connection was a websocket: the
    // parser starts on those bytes and reads whatever is still missing.
    const auto n = asio::buffer_copy(FBuffer.prepare(head.size()), asio::buffer(head));
    FBuffer.commit(n);
    // Bounds the time for the rest of the upgrade request; OnRequest switches this timer off.
    FWs.next_layer().expires_after(FOptions.HandshakeTimeout);
    http::async_read(FWs.next_layer(), FBuffer, FParser,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnRequest(ec); });
  }

 private:
  void OnRequest(beast::error_code ec) {
    if (ec) {
      FProtocol.LogEvent("ws_error", "upgrade request unreadable: " + ec.message());
      return;
    }
    const auto& req = FParser.get();
    const std::string target(req.target());
    const std::size_t q = target.find('?');
    // A target without '?' passes an empty query.
    const TWsUpgrade upgrade = FProtocol.AcceptWebsocket(q == std::string::npos ? "" : target.substr(q + 1));
    if (!upgrade.Accepted || !websocket::is_upgrade(req)) {
      // An accepted query on a request that is not a websocket upgrade is answered with 400; a
      // refused one gets the protocol's status.
      Refuse(upgrade.Accepted ? 400 : upgrade.Status);
      return;
    }
    FHostname = upgrade.Hostname;
    // The websocket timeouts set below take over from the stream's own timer.
    FWs.next_layer().expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = FOptions.HandshakeTimeout;
    timeouts.idle_timeout = FOptions.IdleTimeout;
    timeouts.keep_alive_pings = true;
    FWs.set_option(timeouts);
    FWs.read_message_max(FOptions.MaxMessage);
    FWs.binary(true);
    // The handshake reuses the request already parsed, so no bytes are read again.
    FWs.async_accept(req, [self = shared_from_this()](beast::error_code e) {
      if (e) {
        // No channel has been opened yet, so only the closing is reported.
        self->FProtocol.WebsocketClosed(self->FHostname, "handshake failed: " + e.message());
        return;
      }
      self->OpenChannel();
      self->Read();
    });
  }

 public:
  // The channel no longer takes commands; called on the session's thread.
  void CloseChannel() {
    FProtocol.WebsocketGone(FChannel);
    // Zero marks that no channel is open. ServeWebsocket also calls this on return.
    FChannel = 0;
  }

 private:
  // Commands for the station arrive from other threads: they join the write queue on this one.
  void OpenChannel() {
    // The callback may outlive the session: it holds only a weak pointer, and a message posted
    // after the session is gone is dropped.
    FChannel = FProtocol.WebsocketOpened(
        FHostname, [weak = weak_from_this(), executor = FWs.get_executor()](TBytes message) {
          asio::post(executor, [weak, message = std::move(message)]() mutable {
            if (auto self = weak.lock()) self->Send(std::move(message));
          });
        });
  }

  void Refuse(int status) {
    FRefusal.result(static_cast<http::status>(status));
    FRefusal.version(11);
    FRefusal.set(http::field::connection, "close");
    FRefusal.body() = "";
    FRefusal.prepare_payload();
    // FRefusal is a member, so it lives until the write finishes. The socket is shut down whether
    // or not the write succeeded.
    http::async_write(FWs.next_layer(), FRefusal, [self = shared_from_this()](beast::error_code, std::size_t) {
      beast::error_code ignored;
      self->FWs.next_layer().socket().shutdown(tcp::socket::shutdown_both, ignored);
    });
  }

  void Read() {
    FWs.async_read(FBuffer, [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    if (ec) {
      CloseChannel();
      // Any read error, including the station's close and the idle timeout, ends the session: no
      // further read is started, so the pending handlers run out.
      FProtocol.WebsocketClosed(FHostname, ec == websocket::error::closed ? "closed by the station" : ec.message());
      return;
    }
    const auto data = FBuffer.data();
    TBytes message(asio::buffer_size(data));
    asio::buffer_copy(asio::buffer(message), data);
    // Each message is read whole into the buffer, so the buffer is emptied before the next read.
    FBuffer.consume(FBuffer.size());
    if (!FWs.got_binary()) {
      FProtocol.LogEvent("ws_error", "text message from " + FHostname + " ignored: the channel is binary");
    } else if (auto answer = FProtocol.HandleWsMessage(FHostname, message)) {
      Send(std::move(*answer));
    }
    Read();
  }

  void Send(TBytes message) {
    FQueue.push_back(std::move(message));
    // Beast allows one write at a time: only the first queued message starts Write, and Write's
    // handler starts the next.
    if (FQueue.size() == 1) Write();
  }

  void Write() {
    FWs.async_write(asio::buffer(FQueue.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;  // the pending read reports the closed connection
      // The message is popped only after it is written, so front() stays valid during the write.
      self->FQueue.pop_front();
      if (!self->FQueue.empty()) self->Write();
    });
  }

  websocket::stream<beast::tcp_stream> FWs;
  TLabProtocol& FProtocol;
  TWsOptions FOptions;
  beast::flat_buffer FBuffer;
  http::request_parser<http::empty_body> FParser;
  http::response<http::string_body> FRefusal;
  std::deque<TBytes> FQueue;
  std::string FHostname;
  // Stays 0 until OpenChannel runs, and is 0 again after CloseChannel.
  std::uint64_t FChannel = 0;
};

}  // namespace

void ServeWebsocket(int fd, std::string head, TLabProtocol& protocol, const TWsOptions& options,
                    const std::function<void(std::function<void()>)>& setStopper) {
  // One thread runs every handler, so the session's members need no lock.
  asio::io_context ioc(1);
  tcp::socket socket(ioc);
  beast::error_code ec;
  socket.assign(tcp::v4(), fd, ec);
  if (ec) {
    protocol.LogEvent("ws_error", "cannot take over the connection: " + ec.message());
    ::close(fd);
    return;
  }
  const auto session = std::make_shared<TWsSession>(std::move(socket), protocol, options);
  session->Start(head);
  // io_context::stop may be called from any thread; it makes run return even with handlers still
  // pending.
  setStopper([&ioc] { ioc.stop(); });
  ioc.run();
  // Cleared before ioc is destroyed, so the stopper cannot reach a dead context.
  setStopper(nullptr);
  // Nothing may be posted to the context once it is gone.
  session->CloseChannel();
}

}  // namespace kestrum::labsim
