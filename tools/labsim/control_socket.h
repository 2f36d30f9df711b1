#pragma once
// The control socket: a local (Unix) socket by which an administrator's
// "labsim send" or a test orders commands to the stations. Each connection sends
// one order as a line of JSON and gets the "command" log entry back as one line.
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tools/labsim/lab_protocol.h"

namespace kestrum::labsim {

class TControlSocket {
 public:
  TControlSocket(boost::asio::io_context& ioc, TLabProtocol& protocol);
  ~TControlSocket();
  TControlSocket(const TControlSocket&) = delete;
  TControlSocket& operator=(const TControlSocket&) = delete;

  // Binds the path (a socket file left by an earlier run is replaced), readable
  // and writable by labsim's user only. Raises std::runtime_error on failure.
  void Bind(const std::string& path);
  void StartAccepting();
  // Stops accepting, ends the connections, waits for them and removes the socket file.
  void Stop();

 private:
  using TSocket = boost::asio::local::stream_protocol::socket;
  struct TConnection {
    std::thread Thread;
    std::mutex Lock;
    TSocket* Socket = nullptr;
    bool Done = false;
  };

  void Accept();
  void Serve(const std::shared_ptr<TConnection>& connection, TSocket socket);
  void Reap();

  TLabProtocol& FProtocol;
  boost::asio::local::stream_protocol::acceptor FAcceptor;
  std::string FPath;
  std::mutex FLock;
  std::list<std::shared_ptr<TConnection>> FConnections;
  bool FStopped = false;
};

}  // namespace kestrum::labsim
