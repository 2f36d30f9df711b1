/*
 * Accepts loopback TCP connections on the asio io_context and gives each accepted socket, as a
 * bare descriptor, its own thread. That thread serves TLS HTTP, a websocket session or plain HTTP.
 * Each connection has a shared TConnection record holding its thread, a stopper callback and a
 * Done flag under its own mutex, while FLock guards the list of records and FStopped. Before
 * admitting a new connection, the accept handler joins finished threads and refuses any connection
 * beyond MaxConnections. Stop closes the acceptor, runs every stopper and joins every thread, and
 * the destructor calls it; Bind must come before StartAccepting.
 */
#include "tools/labsim/listener.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/address_v4.hpp>

#include "tools/labsim/wire.h"

namespace kestrum::labsim {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

THttpOptions HttpOptionsOf(const TListenerOptions& options) {
  THttpOptions http = options.Http;
  // Tls is true exactly when a TLS context is configured, whatever the Http options passed in
  // said.
  http.Tls = options.Tls != nullptr;
  return http;
}

}  // namespace

void TLabListener::TConnection::SetStopper(std::function<void()> stopper) {
  std::lock_guard lock(Lock);
  Stopper = std::move(stopper);
  // If Stop ran before this stopper was installed, the stopper runs at once, so a connection
  // stopped early still ends; it runs while Lock is held.
  if (Stopping && Stopper) Stopper();
}

void TLabListener::TConnection::Stop() {
  std::lock_guard lock(Lock);
  Stopping = true;
  if (Stopper) Stopper();
}

TLabListener::TLabListener(asio::io_context& ioc, TLabProtocol& protocol, TListenerOptions options)
    : FIoc(ioc), FProtocol(protocol), FOptions(options), FHttp(protocol, HttpOptionsOf(options)), FAcceptor(ioc) {}

TLabListener::~TLabListener() { Stop(); }

int TLabListener::Bind(int port) {
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
  FAcceptor.open(endpoint.protocol());
  FAcceptor.set_option(tcp::acceptor::reuse_address(true));
  FAcceptor.bind(endpoint);
  FAcceptor.listen(asio::socket_base::max_listen_connections);
  // With port 0 this reports the port the system actually picked.
  return FAcceptor.local_endpoint().port();
}

void TLabListener::StartAccepting() { Accept(); }

void TLabListener::Accept() {
  FAcceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
    // Closing the acceptor in Stop aborts the pending accept; returning without re-arming ends the
    // accept loop.
    if (ec == asio::error::operation_aborted || !FAcceptor.is_open()) return;
    if (ec) {
      FProtocol.LogEvent("accept_error", ec.message());
      Accept();
      return;
    }
    // Called before FLock is taken because Reap locks FLock itself and std::mutex is not
    // recursive.
    Reap();
    std::lock_guard lock(FLock);
    if (FStopped) return;
    // A refused socket is destroyed when the handler returns, which closes it.
    if (FConnections.size() >= FOptions.MaxConnections) {
      FProtocol.LogEvent("connection_refused", "too many connections at once");
    } else {
      // The descriptor leaves asio's ownership here; Serve closes it unless the websocket path
      // takes it.
      const int fd = socket.release();
      auto connection = std::make_shared<TConnection>();
      FConnections.push_back(connection);
      // The thread holds its own shared_ptr, so the record outlives its removal from FConnections.
      connection->Thread = std::thread([this, connection, fd] { Serve(connection, fd); });
    }
    Accept();
  });
}

void TLabListener::Serve(const std::shared_ptr<TConnection>& connection, int fd) {
  try {
    // Until the connection is known to be a websocket, ending it means shutting the socket down.
    connection->SetStopper([fd] { ::shutdown(fd, SHUT_RDWR); });
    if (FOptions.Tls) {
      TTlsStream stream(*FOptions.Tls, fd, FOptions.Http.Timeout);
      FHttp.Serve(stream);
    } else {
      auto head = ReadRequestHead(fd, FOptions.Http.Timeout, FOptions.MaxHead);
      // Only the path before '?' is percent-decoded; a path that fails to decode is tested as an
      // empty string.
      if (head && head->WebsocketUpgrade &&
          FProtocol.IsWebsocketPath(PercentDecode(head->Target.substr(0, head->Target.find('?'))).value_or(""))) {
        ServeWebsocket(fd, std::move(head->Bytes), FProtocol, FOptions.Websocket,
                       [&connection](std::function<void()> stopper) { connection->SetStopper(std::move(stopper)); });
        // Marks the descriptor as no longer ours, so it is not closed below after the websocket
        // session returns.
        fd = -1;
      } else if (head) {
        FHttp.Serve(fd, std::move(head->Bytes));
      }
    }
  } catch (const std::exception& e) {
    FProtocol.LogEvent("connection_error", e.what());
  }
  // Cleared before the close, so a later Stop cannot shut down a descriptor number the system may
  // already have reused.
  connection->SetStopper(nullptr);
  if (fd >= 0) ::close(fd);
  std::lock_guard lock(connection->Lock);
  // Set last, so Reap only joins a thread that has finished all its work.
  connection->Done = true;
}

void TLabListener::Reap() {
  std::list<std::shared_ptr<TConnection>> finished;
  {
    std::lock_guard lock(FLock);
    for (auto it = FConnections.begin(); it != FConnections.end();) {
      bool done;
      {
        // Lock order is FLock, then the connection's Lock; Serve never takes FLock, so the two
        // cannot deadlock.
        std::lock_guard connectionLock((*it)->Lock);
        done = (*it)->Done;
      }
      if (done) {
        finished.push_back(*it);
        it = FConnections.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Joining happens outside FLock, so a slow thread does not block Stop or other locked work.
  for (auto& c : finished) {
    if (c->Thread.joinable()) c->Thread.join();
  }
}

void TLabListener::Stop() {
  std::list<std::shared_ptr<TConnection>> all;
  {
    std::lock_guard lock(FLock);
    if (FStopped) return;
    FStopped = true;
    // Swapping the list out leaves Reap nothing to join, and FStopped makes later accepts return
    // early.
    all.swap(FConnections);
  }
  boost::system::error_code ignored;
  FAcceptor.close(ignored);
  // All stoppers run before any join, so the threads wind down in parallel rather than one after
  // another.
  for (auto& c : all) c->Stop();
  for (auto& c : all) {
    if (c->Thread.joinable()) c->Thread.join();
  }
}

}  // namespace kestrum::labsim
