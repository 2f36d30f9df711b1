#pragma once
// The service's HTTP servers. The command port, on the settings' listener port
// and the network, takes the lab server's commands; the local link, on
// 127.0.0.1 and a port the system picks, takes the UI modules' requests and the
// messenger's message fetch. Requests are told apart by method, credentials and
// query; each listener refuses what belongs to the other.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/log_rate_limit.h"
#include "common/notice_link.h"
#include "platform/types.h"
#include "service/localserver/back_off_retry.h"
#include "service/localserver/http_bounds.h"

namespace kestrum {

class TBoundedHttpServer;
class TServerRequestHandler;
class TSettings;
class TUIRequestHandler;

// The key of the messenger's fetch: the product key's "MessengerKey" when set,
// else the text the messenger program has built in as well.
using noticelink::kDefaultMessengerKey;
std::string MessengerKey();

// One request as the routing sees it.
struct TWebRequest {
  std::string Method;
  // The peer's IP address as text.
  std::string PeerAddress;
  // HTTP basic credentials were sent (whatever their values).
  bool HasCredentials = false;
  std::string User;
  std::string Password;
  // The query parameters, in order (a bare "?12" is one parameter named "12").
  std::vector<std::pair<std::string, std::string>> Params;
  TBytes Body;
};

struct TWebResponse {
  int Status = 200;
  std::string ContentType;
  std::string Body;
};

// A message of the message cache: title and text.
struct TMessengerMessage {
  std::string Title;
  std::string Message;
};

enum class TListenerKind {
  // The lab server's commands (POST without credentials) and the stub page;
  // requests with credentials are refused.
  CommandPort,
  // The UI modules' requests (POST with credentials) and the messenger's fetch
  // (GET with credentials), from loopback peers only, and the stub page; server
  // commands are refused.
  LocalLink,
};

struct TWebServerContext {
  TListenerKind Kind = TListenerKind::CommandPort;
  // Required on the command port.
  TServerRequestHandler* ServerRequests = nullptr;
  // Required on the local link.
  TUIRequestHandler* UIRequests = nullptr;
  // The message cache's fetch with the request's basic-credentials password (the
  // launch's secret), which removes the message; nothing for an unknown id or a
  // wrong secret. Empty: every id is unknown.
  std::function<std::optional<TMessengerMessage>(const std::string& AMessageId, const std::string& APassword)>
      FetchMessage;
  // All local addresses: the lab server reaches the station over the network.
  std::string BindAddress = "0.0.0.0";
  // Set: a Unix socket at this path instead of an address and port, for the
  // account named (and root); peers are counted by account.
  std::string UnixSocketPath;
  std::string UnixSocketAccount;
  // What one connection may take: time, body sizes, connections per peer.
  THttpBounds Bounds;
  // Connections served at once, each on a thread of its own.
  std::size_t MaxConnections = 64;
  // While another program holds the port: the pauses between further attempts.
  TBackOffPauses RetryPauses;
  // Set (a fixed port only): the bound socket is kept by the service manager
  // under this name while the service restarts, and taken back at the next
  // start when it is on the same port; in between nobody else can take the port.
  std::string KeptSocketName;
};

class TWebServerModule {
 public:
  // Raises std::invalid_argument when a required member is missing.
  explicit TWebServerModule(TWebServerContext AContext);
  ~TWebServerModule();
  TWebServerModule(const TWebServerModule&) = delete;
  TWebServerModule& operator=(const TWebServerModule&) = delete;

  // Listens on the settings' listener port (a port of 0: one the system
  // chooses); true when it listens (also when it already did). Never raises.
  bool Start(const TSettings& ASettings);
  bool Start(int APort);
  // As Start, but a port that cannot be bound is tried again on a thread of its
  // own, with growing pauses, until the server listens or Stop: another program
  // may hold it for a while. The failure is logged and reported to the system's
  // event log once; the listening at last is logged. True when it listens now.
  bool StartOrKeepTrying(const TSettings& ASettings);
  bool StartOrKeepTrying(int APort);
  // Stops listening (or trying to), ends the connections and joins their threads.
  void Stop();
  // It listens.
  bool Active() const;
  // It does not listen yet and tries again.
  bool WaitingForPort() const;
  // The port it listens on; 0 when it does not.
  int Port() const;

  // The routing of one request.
  TWebResponse WebServerCommandGet(const TWebRequest& ARequest);
  // A request this listener does not take: its refusal (logged); nothing for
  // one it takes. Decided from the header alone, before the body is read.
  std::optional<TWebResponse> Refusal(const TWebRequest& ARequest) const;
  // A server command (no credentials); the encrypted answer, empty for none.
  TBytes DoHandleServerRequest(const TBytes& ARequest);
  // A UI module's request of the session its credentials name.
  TBytes DoHandleUIModuleRequest(std::uint32_t ASessionId, const TBytes& ARequest);
  // The messenger's fetch: the message document under the messenger key; the
  // encryption of an empty text for an unknown id or a password that is not
  // the message's launch secret.
  TBytes FetchMessage(const std::string& AMessageId, const std::string& APassword);

 private:
  TWebResponse Route(const TWebRequest& ARequest);
  // Binds and listens; empty when it listens (also when it already did), else
  // why not.
  std::string Listen(int APort);
  // The socket the service manager kept for this listener on that port, when it did.
  std::optional<int> TakeKeptSocket(int APort) const;
  // Hands a copy of the bound socket to the service manager to keep; true when it does.
  bool KeepSocket(int ADescriptor) const;
  // One more attempt of StartOrKeepTrying.
  bool ListenAgain(int APort, int AAttempt, std::chrono::milliseconds ANextPause);
  // "the local link" or "the command port", for the log.
  std::string_view Name() const;

  const TWebServerContext FContext;
  mutable TLogRateLimit FRefusalLog;  // one refusal line per peer and second
  mutable std::mutex FLock;
  std::unique_ptr<TBoundedHttpServer> FServer;
  std::thread FListener;
  int FPort = 0;
  // The service manager holds the socket too: a stop leaves it listening there.
  bool FSocketKept = false;
  std::unique_ptr<TBackOffRetry> FRetry;
};

}  // namespace kestrum
