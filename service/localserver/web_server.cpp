/*
 * Runs one HTTP listener of the service: the command port, where server commands arrive as POST
 * bodies without credentials, or the local link, where the station's UI modules send requests with
 * credentials and fetch messages. Listen binds a TBoundedHttpServer on a TCP port, a Unix socket
 * or a socket the service manager kept over a restart, starts the listening thread and waits until
 * it runs. StartOrKeepTrying hands a failed port to a TBackOffRetry that calls ListenAgain. Every
 * request meets Refusal before its body is read and again in Route, which sends it to the server
 * handler, the UI handler, the message fetcher or the stub page. FLock guards the server, thread,
 * port, retry and kept flag, which Stop takes apart.
 */
#include "service/localserver/web_server.h"

#include <fmt/format.h>
#include <httplib.h>

#include <stdexcept>

#include "common/crypto.h"
#include "common/local_link.h"
#include "common/http_server_setup.h"
#include "common/logger.h"
#include "common/logger_handlers.h"
#include "common/settings.h"
#include "common/utils.h"
#include "service/localserver/bounded_http_server.h"
#include "platform/listening_socket.h"
#include "platform/platform.h"
#include "service/localserver/peer_address.h"
#include "service/localserver/ui_request.h"
#include "service/serverlink/server_request.h"

namespace kestrum {

namespace {

using TClock = std::chrono::steady_clock;

constexpr const char* kHtml = "text/html";
constexpr const char* kLaunchError = "Error launching the web-server. The reason is ";

// "Basic <Base64 of user:password>"; nothing for another scheme.
std::optional<std::pair<std::string, std::string>> BasicCredentials(const httplib::Request& ARequest) {
  // Credentials of another scheme, or none, make no credentials at all, so such a request is
  // routed as one without them.
  if (!ARequest.has_header("Authorization")) return std::nullopt;
  const std::string value = Trim(ARequest.get_header_value("Authorization"));
  // "Basic " is six characters; the scheme is compared without regard to case.
  if (value.size() < 6 || !SameText(value.substr(0, 6), "Basic ")) return std::nullopt;
  std::string decoded;
  try {
    decoded = BytesToString(TBase64::DecodeBase64(Trim(value.substr(6))));
  } catch (const std::exception&) {
    // Still credentials, only unreadable ones: such a request is no server command.
    return std::pair<std::string, std::string>{};
  }
  // Only the first colon splits, so a decoded "ui:4:2" gives user "ui" and password "4:2"; without
  // a colon the whole text is the user and the password is empty.
  const auto colon = decoded.find(':');
  if (colon == std::string::npos) return std::pair<std::string, std::string>{decoded, ""};
  return std::pair<std::string, std::string>{decoded.substr(0, colon), decoded.substr(colon + 1)};
}

// HasCredentials is set even for the empty pair of unreadable credentials, which Refusal and Route
// then treat as a UI module's request.
TWebRequest ToWebRequest(const httplib::Request& ARequest) {
  TWebRequest request;
  request.Method = ARequest.method;
  request.PeerAddress = ARequest.remote_addr;
  if (auto credentials = BasicCredentials(ARequest)) {
    request.HasCredentials = true;
    request.User = std::move(credentials->first);
    request.Password = std::move(credentials->second);
  }
  for (const auto& [name, value] : ARequest.params) request.Params.emplace_back(name, value);
  request.Body.assign(ARequest.body.begin(), ARequest.body.end());
  return request;
}

// Every answer of the server and UI handlers, and of the message fetcher, goes out with the local
// link's content type, even an empty one.
TWebResponse Bytes(const TBytes& ABody) {
  TWebResponse response;
  response.ContentType = std::string(locallink::kContentType);
  response.Body.assign(ABody.begin(), ABody.end());
  return response;
}

}  // namespace

// Both a failed read and an empty value fall back to kDefaultMessengerKey, so the key used for
// messages is never empty.
std::string MessengerKey() {
  std::string key;
  try {
    key = TUtils::ReadRegistryKey("MessengerKey");
  } catch (const std::exception& e) {
    TLogger::Fine(std::string("Can not read MessengerKey - ") + e.what());
  }
  return key.empty() ? std::string(kDefaultMessengerKey) : key;
}

// Each kind of listener needs its handler at once, so a missing one fails here rather than at the
// first request.
TWebServerModule::TWebServerModule(TWebServerContext AContext) : FContext(std::move(AContext)) {
  if (FContext.Kind == TListenerKind::CommandPort && FContext.ServerRequests == nullptr) {
    throw std::invalid_argument("The command port needs the server request handler");
  }
  if (FContext.Kind == TListenerKind::LocalLink && FContext.UIRequests == nullptr) {
    throw std::invalid_argument("The local link needs the UI request handler");
  }
}

std::string_view TWebServerModule::Name() const {
  return FContext.Kind == TListenerKind::LocalLink ? "the local link" : "the command port";
}

TWebServerModule::~TWebServerModule() { Stop(); }

bool TWebServerModule::Start(const TSettings& ASettings) { return Start(ASettings.ListenerPort()); }

// A single attempt: the failure is logged and nothing retries.
bool TWebServerModule::Start(int APort) {
  const std::string error = Listen(APort);
  if (error.empty()) return true;
  TLogger::Severe(std::string(kLaunchError) + error);
  return false;
}

bool TWebServerModule::StartOrKeepTrying(const TSettings& ASettings) {
  return StartOrKeepTrying(ASettings.ListenerPort());
}

// Answers true only when the server listens now, including when it was already listening; while a
// retry waits, a second call starts nothing.
bool TWebServerModule::StartOrKeepTrying(int APort) {
  if (WaitingForPort()) return false;
  const std::string error = Listen(APort);
  if (error.empty()) return true;
  TLogger::Severe(std::string(kLaunchError) + error);
  // No other program can free a port that does not exist.
  if (APort <= 0 || APort > 65535) return false;
  {
    std::lock_guard lock(FLock);
    // At most one retry runs; a call while one is running only logs the failed attempt.
    if (FRetry && FRetry->Running()) return false;
    // The attempt captures this; Stop, which the destructor calls, destroys the retry before the
    // object goes away.
    FRetry = std::make_unique<TBackOffRetry>(FContext.RetryPauses,
                                             [this, APort](int AAttempt, std::chrono::milliseconds ANextPause) {
                                               return ListenAgain(APort, AAttempt, ANextPause);
                                             });
  }
  // Whoever looks after the station learns it without reading our log.
  ReportToEventLog(
      fmt::format("The command server cannot listen on port {}: {}. Another program may hold the port. The service "
                  "keeps trying; until then the lab server's commands cannot reach it over HTTP.",
                  APort, error));
  return false;
}

// Answers true once Listen succeeds, which TBackOffRetry takes as the end of its attempts; the
// first failure was already logged as Severe and reported to the event log, so the rest are logged
// only at Fine.
bool TWebServerModule::ListenAgain(int APort, int AAttempt, std::chrono::milliseconds ANextPause) {
  const std::string error = Listen(APort);
  if (error.empty()) {
    TLogger::Info(fmt::format("The web-server listens on port {} at last (retry {})", APort, AAttempt));
    return true;
  }
  TLogger::Fine(fmt::format("The web-server can not listen on port {} yet ({}); next attempt in {} ms", APort, error,
                            ANextPause.count()));
  return false;
}

// Answers the reason of a failure as text, or an empty text once listening; a server already
// running answers empty at once, so repeated calls from a retry and a start cannot bind twice.
std::string TWebServerModule::Listen(int APort) {
  std::lock_guard lock(FLock);
  if (FServer) return {};
  try {
    // Port 0 passes this check: it means a port of the system's choice.
    if (APort < 0 || APort > 65535) throw std::runtime_error(fmt::format("{} is no port", APort));
    std::optional<platform::TUnixListener> unixListener;
    std::vector<platform::TUserId> unixUsers;
    if (!FContext.UnixSocketPath.empty()) {
      // A Unix socket's account is optional; when it is named but unknown, the listener gets no
      // owner and no peer account is admitted by name.
      const auto owner = FContext.UnixSocketAccount.empty() ? std::nullopt
                                                            : platform::AccountUser(FContext.UnixSocketAccount);
      if (!FContext.UnixSocketAccount.empty() && !owner) {
        TLogger::Info(fmt::format("There is no account {}: {} is root's alone", FContext.UnixSocketAccount,
                                  FContext.UnixSocketPath));
      }
      if (owner) unixUsers.push_back(*owner);
      unixListener.emplace(FContext.UnixSocketPath, owner);
    }
    // A request this listener does not take is refused before its body is read.
    auto server = std::make_unique<TBoundedHttpServer>(
        FContext.Bounds,
        [this](const httplib::Request& ARequest) -> std::optional<int> {
          // Only the status of the refusal is used here; the request itself is routed again, and
          // refused again, in Route.
          const auto refusal = Refusal(ToWebRequest(ARequest));
          return refusal ? std::optional<int>(refusal->Status) : std::nullopt;
        },
        FContext.MaxConnections, std::move(unixUsers));
    // Every exchange stands alone; an idle connection would only hold a thread.
    server->set_keep_alive_max_count(1);
    UseAddressReuseOnly(*server);
    const auto handler = [this](const httplib::Request& ARequest, httplib::Response& AResponse) {
      const TWebResponse response = WebServerCommandGet(ToWebRequest(ARequest));
      AResponse.status = response.Status;
      AResponse.set_content(response.Body, response.ContentType.empty() ? kHtml : response.ContentType.c_str());
    };
    RouteEveryMethod(*server, handler);

    int port = APort;
    // A kept socket is looked up by its fixed port number, so port 0 and the Unix socket never
    // keep one.
    const bool keep = !unixListener && APort > 0 && !FContext.KeptSocketName.empty();
    const auto kept = keep ? TakeKeptSocket(APort) : std::nullopt;
    if (unixListener) {
      server->Adopt(unixListener->Release());
      // A Unix socket has no port, so Port() then answers 0.
      port = 0;
    } else if (kept) {
      server->Adopt(*kept);
    } else if (APort == 0) {
      // The port the system chose is what Port() answers, e.g. 0 requested and 49731 bound gives
      // 49731.
      port = server->bind_to_any_port(FContext.BindAddress);
      if (port <= 0) throw std::runtime_error("no port could be bound on " + FContext.BindAddress);
    } else if (!server->bind_to_port(FContext.BindAddress, APort)) {
      throw std::runtime_error(fmt::format("port {} could not be bound on {}", APort, FContext.BindAddress));
    }
    if (!unixListener) server->WidenBacklog();
    // A server that may be kept listens in a way that Detach can later release without closing the
    // socket.
    if (keep) server->ListenForDetach();
    httplib::Server* listening = server.get();
    // Shared with the thread so that the flag lives as long as either side reads or sets it.
    auto finished = std::make_shared<std::atomic<bool>>(false);
    FListener = std::thread([listening, finished] {
      listening->listen_after_bind();
      *finished = true;
    });
    // A stop must find the server running, or it would not end the listening.
    while (!listening->is_running() && !finished->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The thread ended before running, so listen_after_bind failed; the thread is joined here
    // because FListener would otherwise hold it.
    if (finished->load()) {
      FListener.join();
      throw std::runtime_error("the server stopped at once");
    }
    // Only a freshly bound socket is handed to the service manager; one taken back from it is
    // already kept.
    const bool stored = keep && !kept && KeepSocket(server->Socket());
    FServer = std::move(server);
    FPort = port;
    // This flag chooses Stop's path: detach a kept socket, or stop the server.
    FSocketKept = kept.has_value() || stored;
    TLogger::Fine(fmt::format("webserver has been launched ({}, {})", Name(),
                              unixListener ? FContext.UnixSocketPath
                                           : fmt::format("{}:{}", FContext.BindAddress, port)));
    return {};
  } catch (const std::exception& e) {
    return e.what();
  }
}

// Any failure counts as no kept socket, so Listen binds a new one instead.
std::optional<int> TWebServerModule::TakeKeptSocket(int APort) const {
  try {
    const auto kept = platform::Current().ServiceControl().TakeKeptListener(FContext.KeptSocketName, APort);
    if (kept) TLogger::Info(fmt::format("{} listens on port {} again, on the socket kept over the restart", Name(), APort));
    return kept;
  } catch (const std::exception& e) {
    TLogger::Warning(fmt::format("The socket kept for {} could not be taken back: {}", Name(), e.what()));
    return std::nullopt;
  }
}

// False on refusal or failure: the socket is then closed at stop like any other.
bool TWebServerModule::KeepSocket(int ADescriptor) const {
  try {
    if (platform::Current().ServiceControl().KeepListener(FContext.KeptSocketName, ADescriptor)) {
      TLogger::Fine(fmt::format("The service manager keeps the socket of {} over restarts", Name()));
      return true;
    }
  } catch (const std::exception& e) {
    TLogger::Warning(fmt::format("The service manager could not keep the socket of {}: {}", Name(), e.what()));
  }
  return false;
}

// Safe to call twice: the second call finds no retry, server or thread.
void TWebServerModule::Stop() {
  std::unique_ptr<TBackOffRetry> retry;
  {
    std::lock_guard lock(FLock);
    retry = std::move(FRetry);
  }
  // Joined first and without the lock, which its attempt takes: a server it
  // started just now is stopped below.
  retry.reset();
  std::unique_ptr<TBoundedHttpServer> server;
  std::thread listener;
  bool kept = false;
  {
    std::lock_guard lock(FLock);
    server = std::move(FServer);
    listener = std::move(FListener);
    FPort = 0;
    kept = std::exchange(FSocketKept, false);
  }
  // The listening socket stays open for the service manager's copy; only this process's copy is
  // closed once the thread has ended.
  if (server && kept) {
    // The service manager's copy goes on listening for the next start.
    const auto socket = server->Detach();
    if (listener.joinable()) listener.join();
    platform::CloseListenerCopy(socket);
  } else if (server) {
    server->stop();
  }
  // Open connections end in both cases, before the thread is joined.
  if (server) server->EndConnections();
  if (listener.joinable()) listener.join();
}

bool TWebServerModule::Active() const {
  std::lock_guard lock(FLock);
  return FServer != nullptr;
}

// True only between a failed start and the retry's success or end.
bool TWebServerModule::WaitingForPort() const {
  std::lock_guard lock(FLock);
  return FServer == nullptr && FRetry != nullptr && FRetry->Running();
}

int TWebServerModule::Port() const {
  std::lock_guard lock(FLock);
  return FPort;
}

// A request whose routing raises is answered with a default TWebResponse after the warning; the
// elapsed time is logged either way.
TWebResponse TWebServerModule::WebServerCommandGet(const TWebRequest& ARequest) {
  const auto start = TClock::now();
  TWebResponse response;
  try {
    response = Route(ARequest);
  } catch (const std::exception& e) {
    TLogger::Warning(std::string("webserver exception ") + e.what());
  }
  TLogger::Fine(fmt::format("Web request has been processed for {} ms.",
                            std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - start).count()));
  return response;
}

// On the command port any credentials are refused; on the local link credentials must come from a
// loopback peer, unless the listener is a Unix socket, and a POST without them is refused. A
// request without credentials that is no POST passes on both kinds.
std::optional<TWebResponse> TWebServerModule::Refusal(const TWebRequest& ARequest) const {
  std::string why;
  if (FContext.Kind == TListenerKind::CommandPort) {
    // The station's own programs reach the service on the local link, where
    // traffic from the network cannot crowd them out.
    if (ARequest.HasCredentials) why = "not on the local link";
  } else if (ARequest.HasCredentials) {
    // Credentials mark the station's own programs, which run on this machine
    // (a Unix socket's peers are; their account was checked when they connected).
    if (FContext.UnixSocketPath.empty() && !IsLoopbackPeer(ARequest.PeerAddress)) why = "not a local peer";
  } else if (ARequest.Method == "POST") {
    why = "server commands go to the command port";
  }
  if (why.empty()) return std::nullopt;
  // Refusals are logged per peer at a limited rate, with a note of how many were left out.
  if (std::uint64_t suppressed = 0; FRefusalLog.Admit(ARequest.PeerAddress, suppressed)) {
    TLogger::Info(fmt::format("Request {} credentials from {} refused: {}{}", ARequest.HasCredentials ? "with" : "without",
                              ARequest.PeerAddress, why, TLogRateLimit::SuppressedNote(suppressed)));
  }
  TWebResponse refused;
  refused.Status = 403;
  return refused;
}

TWebResponse TWebServerModule::Route(const TWebRequest& ARequest) {
  if (auto refused = Refusal(ARequest)) return std::move(*refused);
  // A POST without credentials reaches the server handler only on the command port, since Refusal
  // turns it away on the local link.
  if (ARequest.Method == "POST") {
    TLogger::Fine("Received web-request");
    if (!ARequest.HasCredentials) return Bytes(DoHandleServerRequest(ARequest.Body));
    // The UI module's password carries its session number, e.g. "7" gives session 7; "abc" or "-1"
    // gets an empty answer.
    const auto sessionId = TryStrToInt(ARequest.Password);
    if (!sessionId || *sessionId < 0) {
      TLogger::Info("UI Module request refused: its credentials name no session");
      return Bytes({});
    }
    return Bytes(DoHandleUIModuleRequest(static_cast<std::uint32_t>(*sessionId), ARequest.Body));
  }
  if (ARequest.HasCredentials) {
    // A message fetch names exactly one parameter: "?id=5" becomes the message id "id=5", and a
    // bare "?abc" with an empty value becomes "abc".
    if (ARequest.Params.size() != 1) return Bytes({});
    const auto& [name, value] = ARequest.Params.front();
    return Bytes(FetchMessage(value.empty() ? name : name + "=" + value, ARequest.Password));
  }
  TLogger::Fine(locallink::kStubPageLogLine);
  TWebResponse stub;
  stub.ContentType = kHtml;
  stub.Body = locallink::StubPage();
  return stub;
}

// Both handlers answer an empty body when their handler is missing, which the constructor already
// prevents for the listener's own kind.
TBytes TWebServerModule::DoHandleServerRequest(const TBytes& ARequest) {
  if (FContext.ServerRequests == nullptr) return {};
  return FContext.ServerRequests->DoHandleServerRequest(ARequest);
}

TBytes TWebServerModule::DoHandleUIModuleRequest(std::uint32_t ASessionId, const TBytes& ARequest) {
  if (FContext.UIRequests == nullptr) return {};
  return FContext.UIRequests->DoHandleUIModuleRequest(ASessionId, ARequest);
}

// A message that is not found still yields an answer: the empty text encrypted with the messenger
// key.
TBytes TWebServerModule::FetchMessage(const std::string& AMessageId, const std::string& APassword) {
  std::string text;
  const auto message = FContext.FetchMessage ? FContext.FetchMessage(AMessageId, APassword) : std::nullopt;
  if (message) text = noticelink::NoticeDocument({message->Title, message->Message});
  return TCrypto::Encrypt(ToBytes(text), ToBytes(MessengerKey()));
}

}  // namespace kestrum
