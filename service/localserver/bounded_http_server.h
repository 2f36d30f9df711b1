#pragma once
// An HTTP server whose connections cannot hold the service: one peer (an
// address, or an account on the local link) holds only a few connections at
// once, counted when they are accepted, before they take a thread; each request
// must be read whole (request line, header and body) within a deadline counted
// from the start of its connection; and the bodies of all requests in flight
// share one budget, checked against their Content-Length before a byte of the
// body is read. The memory that a burst of bodies took is handed back to the
// system once it is over.
#include <httplib.h>

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <chrono>
#include <vector>
#include <set>
#include <string>

#include "common/log_rate_limit.h"
#include "platform/listening_socket.h"
#include "platform/peer_identity.h"
#include "service/localserver/connection_threads.h"
#include "service/localserver/http_bounds.h"
#include "service/localserver/link_admission.h"

namespace kestrum {

// Decides on a request whose header has been read, before its body is: nothing
// lets it go on, a status refuses it.
using TEarlyRefusal = std::function<std::optional<int>(const httplib::Request&)>;

class TBoundedHttpServer : public httplib::Server {
 public:
  // AMaxConnections: connections served at once, each on a thread of its own.
  // AUnixUsers: the accounts besides root that a Unix socket is for.
  explicit TBoundedHttpServer(THttpBounds ABounds, TEarlyRefusal ARefusal = {}, std::size_t AMaxConnections = 64,
                              std::vector<platform::TUserId> AUnixUsers = {});

  // Serves on a socket listening already (a Unix socket bound for its account);
  // the server closes it. Instead of a bind.
  void Adopt(socket_t ASocket) { svr_sock_ = ASocket; }
  // After a bind: a burst of connections waits in the backlog to be refused or
  // served, rather than for the retries of its SYN.
  void WidenBacklog() { platform::WidenBacklog(svr_sock_); }
  // The listening socket (after a bind or an adoption); the server owns it.
  socket_t Socket() const { return svr_sock_; }
  // For a socket that another process (the service manager) holds as well:
  // stop() would shut it down for that process too. Set before listening, the
  // accepting thread looks every 100 ms whether it should end; Detach() then
  // ends it without touching the socket and answers the descriptor, to be
  // closed (platform::CloseListenerCopy) once the accepting thread has ended.
  void ListenForDetach() { set_idle_interval(0, 100000); }
  socket_t Detach() { return svr_sock_.exchange(INVALID_SOCKET); }

  // Ends every connection now, and every one accepted from now on: a stop need
  // not wait for their deadlines. Call after stop().
  void EndConnections();

 private:
  struct TConnection;

  // On the accepting thread: admits the connection and hands it to a thread.
  bool process_and_close_socket(socket_t ASocket) override;
  // On the connection's thread: the exchange.
  void Serve(socket_t ASocket, std::chrono::steady_clock::time_point AStarted);
  HandlerResponse Admit(const httplib::Request& ARequest, httplib::Response& AResponse);
  bool ReserveBody(std::size_t ASize);
  void ReleaseBody(std::size_t ASize);

  // The connection whose exchange runs on this thread.
  static thread_local TConnection* tConnection;

  const THttpBounds FBounds;
  const TEarlyRefusal FRefusal;
  TPeerAdmission FAdmission;
  std::mutex FLock;
  std::set<socket_t> FLive;  // the sockets of the connections being served
  bool FEnding = false;
  std::size_t FBodiesInFlight = 0;
  std::size_t FBodiesSinceReturn = 0;
  TLogRateLimit FRefusalLog;  // one refusal line per peer and second
  // Last: its threads are joined before anything they use goes.
  TConnectionThreads FThreads;
};

}  // namespace kestrum
