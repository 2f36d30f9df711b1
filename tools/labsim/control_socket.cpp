/*
 * Serves the control socket. An asynchronous accept loop on the io_context gives each connection
 * its own thread. That thread reads one JSON line, passes the order to TLabProtocol::SendCommand
 * with PostToStation, and writes the reply as one JSON line. FLock guards the connection list and
 * FStopped. Each TConnection's own lock guards its socket pointer and Done flag, so Stop can shut
 * down a socket a thread is blocked on. Finished threads are joined by Reap at the next accepted
 * connection; Stop joins the rest.
 */
#include "tools/labsim/control_socket.h"

#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <istream>
#include <stdexcept>

#include "tools/labsim/station_post.h"

namespace kestrum::labsim {

namespace {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;

// Orders at once; more wait in the backlog.
constexpr std::size_t kMaxConnections = 16;
// An order carries one command: the largest is a control state.
constexpr std::size_t kMaxOrder = 16 * 1024 * 1024;

}  // namespace

TControlSocket::TControlSocket(asio::io_context& ioc, TLabProtocol& protocol) : FProtocol(protocol), FAcceptor(ioc) {}

TControlSocket::~TControlSocket() { Stop(); }

void TControlSocket::Bind(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code error;
  // Only a socket file is removed; a regular file at the path makes bind fail instead of being
  // deleted.
  if (fs::is_socket(path, error)) fs::remove(path, error);
  try {
    FAcceptor.open(local());
    FAcceptor.bind(local::endpoint(path));
    // FPath is set only after bind succeeds, so Stop removes only a file this object created.
    FPath = path;
    // The owner-only permissions are set before listen, so no connection can be made before the
    // file is restricted.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    FAcceptor.listen();
  } catch (const std::exception& e) {
    throw std::runtime_error("cannot listen on the control socket " + path + ": " + e.what());
  }
}

void TControlSocket::StartAccepting() { Accept(); }

void TControlSocket::Accept() {
  FAcceptor.async_accept([this](boost::system::error_code ec, TSocket socket) {
    // An aborted accept or a closed acceptor means Stop ran. Returning without Accept ends the
    // loop.
    if (ec == asio::error::operation_aborted || !FAcceptor.is_open()) return;
    if (!ec) {
      // Reap takes FLock itself, so it must run before this non-recursive lock is taken.
      Reap();
      std::lock_guard lock(FLock);
      if (FStopped) return;
      if (FConnections.size() >= kMaxConnections) {
        // The refused socket is closed when the handler returns and the socket goes out of scope.
        FProtocol.LogEvent("connection_refused", "too many orders on the control socket at once");
      } else {
        auto connection = std::make_shared<TConnection>();
        FConnections.push_back(connection);
        connection->Thread =
            std::thread([this, connection, s = std::move(socket)]() mutable { Serve(connection, std::move(s)); });
      }
    }
    // The loop is re-armed after other accept errors too.
    Accept();
  });
}

void TControlSocket::Serve(const std::shared_ptr<TConnection>& connection, TSocket socket) {
  {
    std::lock_guard lock(connection->Lock);
    // The pointer refers to this thread's local socket, so it is cleared under the same lock
    // before Serve returns.
    connection->Socket = &socket;
  }
  nlohmann::ordered_json reply;
  try {
    // A line longer than kMaxOrder makes read_until fail, which lands in the outer catch.
    asio::streambuf buffer(kMaxOrder);
    asio::read_until(socket, buffer, '\n');
    std::istream in(&buffer);
    std::string line;
    std::getline(in, line);
    const auto request = nlohmann::json::parse(line, nullptr, false);
    try {
      reply = FProtocol.SendCommand(OrderFromJson(request), PostToStation);
    } catch (const std::invalid_argument& e) {
      // A text that is not JSON reaches OrderFromJson as a discarded value, so its
      // std::invalid_argument is reported under a plain message.
      reply = {{"kind", "command"}, {"error", request.is_discarded() ? "the order is not JSON" : e.what()}};
    }
    // The replace handler makes dump substitute invalid UTF-8 from a station's answer instead of
    // throwing.
    const std::string text = reply.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
    asio::write(socket, asio::buffer(text));
  } catch (const std::exception& e) {
    // The client went away, or sent a line longer than any order.
    FProtocol.LogEvent("connection_error", std::string("control socket: ") + e.what());
  }
  std::lock_guard lock(connection->Lock);
  connection->Socket = nullptr;
  // Reap joins only connections marked Done, so Done is set last.
  connection->Done = true;
}

void TControlSocket::Reap() {
  std::list<std::shared_ptr<TConnection>> finished;
  {
    std::lock_guard lock(FLock);
    for (auto it = FConnections.begin(); it != FConnections.end();) {
      std::lock_guard connectionLock((*it)->Lock);
      if ((*it)->Done) {
        finished.push_back(*it);
        it = FConnections.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The joins happen after FLock is released.
  for (auto& c : finished) c->Thread.join();
}

void TControlSocket::Stop() {
  std::list<std::shared_ptr<TConnection>> all;
  {
    std::lock_guard lock(FLock);
    // A second call, such as the destructor's after an explicit Stop, returns at once.
    if (FStopped) return;
    FStopped = true;
    all.swap(FConnections);
  }
  boost::system::error_code ignored;
  FAcceptor.close(ignored);
  if (!FPath.empty()) {
    std::error_code error;
    std::filesystem::remove(FPath, error);
  }
  // An order in flight ends with its wait; a client that never sends one is cut off.
  FProtocol.StopCommands();
  for (auto& c : all) {
    std::lock_guard lock(c->Lock);
    // Shutting down wakes a thread blocked in read or write. Finished connections have a null
    // Socket and are only joined.
    if (c->Socket) c->Socket->shutdown(TSocket::shutdown_both, ignored);
  }
  for (auto& c : all) c->Thread.join();
}

}  // namespace kestrum::labsim
