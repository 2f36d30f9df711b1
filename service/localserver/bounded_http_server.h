#pragma once
// An HTTP server whose connections cannot hold the service: each request must
// be read whole (request line, header and body) within a deadline counted from
// the start of its connection, one peer address holds only a few connections at
// once, and the bodies of all requests in flight share one budget, checked
// against their Content-Length before a byte of the body is read. The memory
// that a burst of bodies took is handed back to the system once it is over.
#include <httplib.h>

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "common/log_rate_limit.h"
#include "service/localserver/http_bounds.h"

namespace kestrum {

// Decides on a request whose header has been read, before its body is: nothing
// lets it go on, a status refuses it.
using TEarlyRefusal = std::function<std::optional<int>(const httplib::Request&)>;

class TBoundedHttpServer : public httplib::Server {
 public:
  explicit TBoundedHttpServer(THttpBounds ABounds, TEarlyRefusal ARefusal = {});

  // Ends every connection now, and every one accepted from now on: a stop need
  // not wait for their deadlines. Call after stop().
  void EndConnections();

 private:
  struct TConnection;

  bool process_and_close_socket(socket_t ASocket) override;
  HandlerResponse Admit(const httplib::Request& ARequest, httplib::Response& AResponse);
  // Counts a connection of the peer; false when it has as many as it may.
  bool EnterPeer(const std::string& APeer);
  void LeavePeer(const std::string& APeer);
  bool ReserveBody(std::size_t ASize);
  void ReleaseBody(std::size_t ASize);

  // The connection whose exchange runs on this thread.
  static thread_local TConnection* tConnection;

  const THttpBounds FBounds;
  const TEarlyRefusal FRefusal;
  std::mutex FLock;
  std::map<std::string, std::size_t> FPeers;  // connections per peer address
  std::set<socket_t> FLive;                   // the sockets of the connections being served
  bool FEnding = false;
  std::size_t FBodiesInFlight = 0;
  std::size_t FBodiesSinceReturn = 0;
  TLogRateLimit FRefusalLog;  // one refusal line per peer and second
};

}  // namespace kestrum
