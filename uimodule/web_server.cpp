/*
 * Runs the command server on cpp-httplib. Start builds a server that sends every method to one
 * handler, adopts a handed listening socket or binds a loopback port, and runs listen_after_bind
 * on a thread of its own. IdWebServerCommandGet passes POST bodies to HandleRequest and answers
 * anything else with the stub page. An answer with AfterAnswer is served through a content
 * provider, and its releaser runs the action once writing is over. TConnectionThreads caps
 * connection threads at kMaxConnections. Stop takes the server out under FLock, then stops it and
 * joins outside the lock.
 */
#include "uimodule/web_server.h"

#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <list>

#include <fmt/format.h>

#include "common/local_link.h"
#include "common/http_server_setup.h"
#include "common/logger.h"
#include "common/utils.h"
#include "platform/listening_socket.h"

namespace kestrum {

namespace {

// A thread for each connection, at most TWebServer::kMaxConnections at once;
// beyond that the accepting thread waits for one to end.
class TConnectionThreads : public httplib::TaskQueue {
 public:
  ~TConnectionThreads() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::unique_lock lock(FLock);
    // Blocks the accepting thread while kMaxConnections threads run; each thread that ends lowers
    // FRunning and wakes this wait.
    FChanged.wait(lock, [this] { return FRunning < TWebServer::kMaxConnections; });
    // Joins and drops the threads that have ended, so the list holds no more than the running
    // threads plus those that ended since the last enqueue.
    ReapFinished();
    ++FRunning;
    // std::list keeps this entry's address fixed while other entries are erased or the list is
    // swapped, so the thread's reference to it stays valid.
    auto& entry = FThreads.emplace_back();
    entry.Thread = std::thread([this, &entry, fn = std::move(fn)] {
      fn();
      // Finished is set under FLock, so ReapFinished joins this thread only after it has let go of
      // the lock.
      std::lock_guard done(FLock);
      entry.Finished = true;
      --FRunning;
      FChanged.notify_all();
    });
  }

  void shutdown() override {
    // Joining happens outside FLock because ending threads still take FLock to mark themselves;
    // joining under the lock would deadlock.
    std::list<TEntry> threads;
    {
      std::lock_guard lock(FLock);
      threads.swap(FThreads);
    }
    for (auto& entry : threads) {
      if (entry.Thread.joinable()) entry.Thread.join();
    }
  }

 private:
  struct TEntry {
    std::thread Thread;
    bool Finished = false;
  };

  // Under FLock.
  void ReapFinished() {
    for (auto it = FThreads.begin(); it != FThreads.end();) {
      if (it->Finished) {
        it->Thread.join();
        it = FThreads.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::mutex FLock;
  std::condition_variable FChanged;
  std::list<TEntry> FThreads;
  int FRunning = 0;
};

// The server on a socket bound by another process.
class THandedSocketServer : public httplib::Server {
 public:
  // svr_sock_ is httplib's listening descriptor; setting it lets listen_after_bind accept on a
  // socket bound elsewhere.
  void Adopt(int ASocket) { svr_sock_ = ASocket; }
};

}  // namespace

TWebServer::TWebServer() = default;

TWebServer::~TWebServer() { Stop(); }

bool TWebServer::Start(int AHandedSocket) {
  std::lock_guard lock(FLock);
  if (IdWebServer) return true;
  auto server = std::make_unique<THandedSocketServer>();
  server->new_task_queue = [] { return new TConnectionThreads(); };
  server->set_payload_max_length(locallink::kMaxRequestBodySize);
  server->set_read_timeout(kReadTimeout);
  server->set_write_timeout(kReadTimeout);
  // One request per connection, after which the connection closes and its thread ends.
  server->set_keep_alive_max_count(1);
  const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
    TWebAnswer answer = IdWebServerCommandGet(request.method, request.body);
    response.status = answer.Status;
    if (!answer.AfterAnswer) {
      response.set_content(answer.Body, answer.ContentType);
      return;
    }
    // The releaser runs when the response has been written.
    auto body = std::make_shared<std::string>(std::move(answer.Body));
    response.set_content_provider(
        body->size(), answer.ContentType,
        [body](size_t offset, size_t length, httplib::DataSink& sink) {
          // The length is known in advance, and each call copies from offset, clamped to what
          // remains of the body.
          sink.write(body->data() + offset, std::min(length, body->size() - offset));
          return true;
        },
        [after = std::move(answer.AfterAnswer)](bool) { after(); });
  };
  // Every method reaches the same handler: anything but a POST gets the stub page.
  RouteEveryMethod(*server, handler);
  // Two StationDesks of one user (two sessions) must not share a port.
  UseAddressReuseOnly(*server);

  if (AHandedSocket >= 0 && platform::IsInheritedUnixListener(AHandedSocket)) {
    server->Adopt(AHandedSocket);
    // A Unix socket has no port, so GetWebServerPort reports 0.
    FPort = 0;
  } else if (AHandedSocket >= 0) {
    const auto port = platform::InheritedListenerPort(AHandedSocket);
    if (!port) {
      TLogger::Severe(fmt::format("Descriptor {} is no listening socket of a Unix socket or of the loopback interface",
                                  AHandedSocket));
      return false;
    }
    server->Adopt(AHandedSocket);
    FPort = *port;
  } else {
    FPort = server->bind_to_any_port("127.0.0.1");
    if (FPort <= 0) {
      FPort = 0;
      TLogger::Severe("The command server cannot listen on 127.0.0.1");
      return false;
    }
  }
  IdWebServer = std::move(server);
  // The raw pointer stays valid because Stop joins this thread before the server it moved out is
  // destroyed.
  FListenThread = std::thread([server = IdWebServer.get()] { server->listen_after_bind(); });
  // A stop before the server runs would be lost and its thread never end.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // If the deadline passes, Start still returns true.
  while (!IdWebServer->is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void TWebServer::Stop() {
  std::unique_ptr<httplib::Server> server;
  {
    std::lock_guard lock(FLock);
    // Only the move happens under FLock, so GetWebServerPort and Start are not blocked while the
    // server stops and its thread is joined.
    server = std::move(IdWebServer);
    FPort = 0;
  }
  if (!server) return;
  server->stop();
  if (FListenThread.joinable()) FListenThread.join();
}

int TWebServer::GetWebServerPort() const {
  std::lock_guard lock(FLock);
  return IdWebServer ? FPort : 0;
}

TWebAnswer TWebServer::IdWebServerCommandGet(const std::string& AMethod, const std::string& ABody) {
  const auto started = std::chrono::steady_clock::now();
  TWebAnswer answer;
  // On an exception the answer goes back as it stands; for a POST that is the default, an empty
  // body with status 200.
  try {
    if (AMethod == "POST") {
      TLogger::Fine("Received web-request");
      answer = HandleRequest(ABody);
    } else {
      answer.Body = locallink::StubPage();
      answer.ContentType = "text/html";
      TLogger::Fine(std::string(locallink::kStubPageLogLine));
    }
  } catch (const std::exception& e) {
    TLogger::Warning(std::string("webserver exception ") + e.what());
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  TLogger::Fine(fmt::format("Web request has been processed for {} ms.", elapsed.count()));
  return answer;
}

}  // namespace kestrum
