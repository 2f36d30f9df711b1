#pragma once
// The listening socket on 127.0.0.1 and a thread per connection. A connection
// whose first request is the websocket upgrade at <context>/guard7 becomes a
// websocket; every other one is served as plain HTTP. A listener given a TLS
// context serves HTTPS instead (no websocket there).
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "tools/labsim/http_link.h"
#include "tools/labsim/lab_protocol.h"
#include "tools/labsim/tls_stream.h"
#include "tools/labsim/ws_session.h"

namespace kestrum::labsim {

struct TListenerOptions {
  THttpOptions Http;
  TWsOptions Websocket;
  std::size_t MaxConnections = 128;
  std::size_t MaxHead = 16 * 1024;
  std::shared_ptr<const TTlsContext> Tls;  // set: HTTPS
};

class TLabListener {
 public:
  TLabListener(boost::asio::io_context& ioc, TLabProtocol& protocol, TListenerOptions options);
  ~TLabListener();
  TLabListener(const TLabListener&) = delete;
  TLabListener& operator=(const TLabListener&) = delete;

  // Binds to 127.0.0.1 (port 0: one the system chooses) and answers the bound
  // port; raises boost::system::system_error when the port cannot be had.
  int Bind(int port);
  void StartAccepting();
  // Stops accepting, ends every connection and waits for their threads.
  void Stop();

 private:
  struct TConnection {
    std::thread Thread;
    std::mutex Lock;
    bool Stopping = false;
    bool Done = false;
    std::function<void()> Stopper;
    void SetStopper(std::function<void()> stopper);
    void Stop();
  };

  void Accept();
  void Serve(const std::shared_ptr<TConnection>& connection, int fd);
  // Joins the threads of finished connections.
  void Reap();

  boost::asio::io_context& FIoc;
  TLabProtocol& FProtocol;
  TListenerOptions FOptions;
  THttpFront FHttp;
  boost::asio::ip::tcp::acceptor FAcceptor;
  std::mutex FLock;
  std::list<std::shared_ptr<TConnection>> FConnections;
  bool FStopped = false;
};

}  // namespace kestrum::labsim
