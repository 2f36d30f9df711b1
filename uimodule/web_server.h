#pragma once
// StationDesk's command server, through which the service pushes every change
// to the session and fetches screenshots. It serves on the listening socket the
// service bound and handed over (a Unix socket only root can reach, or a
// loopback port no other program can take), else on a port of 127.0.0.1 the
// system picks; a thread per connection. A command goes through only when it
// is sealed with the session's key and its counter is above the last one taken.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/local_link.h"

namespace httplib {
class Server;
}

namespace kestrum {

// What goes back for one request.
struct TWebAnswer {
  std::string Body;
  std::string ContentType = "application/octet-stream";
  // An answer that has nothing to give (no screenshot) says so by its status.
  int Status = 200;
  // Runs once the answer has been written ("logout" answers before it acts).
  std::function<void()> AfterAnswer;
};

class TWebServer {
 public:
  static constexpr std::chrono::milliseconds kStartupWait{2000};
  static constexpr std::chrono::seconds kReadTimeout{5};
  static constexpr int kMaxConnections = 32;

  TWebServer();
  // Stops listening and joins every connection's thread.
  ~TWebServer();
  TWebServer(const TWebServer&) = delete;
  TWebServer& operator=(const TWebServer&) = delete;

  // Serves on the handed listening socket (a descriptor; -1: none, then on a
  // port of 127.0.0.1 that the system picks), on a thread of its own. False
  // (and logged) when it cannot listen. Does nothing when already active.
  bool Start(int AHandedSocket = -1);
  void Stop();
  // The port while listening, else 0 (also on a Unix socket).
  int GetWebServerPort() const;
  // Takes no command whose counter is at or below this one (the service's
  // counter when this StationDesk was started).
  void AcceptCommandsAbove(std::uint64_t ACounter) { FCommands.RaiseFloor(ACounter); }

  // Decrypts, carries out and answers one command (the body as it arrived).
  TWebAnswer HandleRequest(const std::string& ABody);

 private:
  TWebAnswer IdWebServerCommandGet(const std::string& AMethod, const std::string& ABody);

  std::unique_ptr<httplib::Server> IdWebServer;
  std::thread FListenThread;
  mutable std::mutex FLock;
  int FPort = 0;
  locallink::TCommandCounter FCommands;
};

}  // namespace kestrum
