// The command port's throughput: encrypted commands posted by four clients at
// once (the command port's limit per peer address), each request on a
// connection of its own as the command port serves them, against the service's
// real listener (bounded HTTP server, decryption, XML, the command seam,
// encryption of the answer). Beside it, a plain cpp-httplib echo server on the
// same loopback, driven the same way with the same bodies.
//
//   command_port_bench
//
// Both report items_per_second (requests answered per second) and the refused
// ones ("refused_503": a client's next connection came before the server had
// let go of its last). Goal: the command port at least half of the echo's.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "common/crypto.h"
#include "common/logger.h"
#include "service/localserver/web_server.h"
#include "service/serverlink/server_request.h"

namespace kestrum {
namespace {

constexpr int kClients = 4;
const TBytes kConnectionPassword = ToBytes("0123456789ABCDEF");
// A command of the usual size: a lock push with its control state.
constexpr const char* kCommand =
    "<command id=\"41\"><name>set_state</name><control_state><lock_status>locked</lock_status>"
    "<settings><room_name>Room 2</room_name><i_am_alive_period>30</i_am_alive_period></settings>"
    "</control_state></command>";

class TBenchLink : public ILinkState {
 public:
  TBytes ConnectionPassword() override { return kConnectionPassword; }
  std::string PacketId() override { return {}; }
  bool DeliverResponse(std::string_view, std::string) override { return false; }
};

// The station's command port on 127.0.0.1, a port the system picks.
class TCommandPort {
 public:
  TCommandPort() : FRequests(FLink) {
    FRequests.SetCommandHandler([](const pugi::xml_document& ARequest, const std::string&) {
      const std::string id = ARequest.document_element().attribute("id").value();
      return "<response id=\"" + id + "\"><result>ok</result></response>";
    });
    TWebServerContext context;
    context.Kind = TListenerKind::CommandPort;
    context.ServerRequests = &FRequests;
    context.BindAddress = "127.0.0.1";
    FServer = std::make_unique<TWebServerModule>(std::move(context));
    if (!FServer->Start(0)) throw std::runtime_error("the command port does not listen");
  }
  int Port() const { return FServer->Port(); }

 private:
  TBenchLink FLink;
  TServerRequestHandler FRequests;
  std::unique_ptr<TWebServerModule> FServer;
};

// cpp-httplib's own server answering each body with itself.
class TEchoServer {
 public:
  TEchoServer() {
    FServer.Post("/", [](const httplib::Request& ARequest, httplib::Response& AResponse) {
      AResponse.set_content(ARequest.body, "application/octet-stream");
    });
    FPort = FServer.bind_to_any_port("127.0.0.1");
    if (FPort <= 0) throw std::runtime_error("the echo server does not listen");
    FThread = std::thread([this] { FServer.listen_after_bind(); });
    while (!FServer.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~TEchoServer() {
    FServer.stop();
    FThread.join();
  }
  int Port() const { return FPort; }

 private:
  httplib::Server FServer;
  int FPort = 0;
  std::thread FThread;
};

std::unique_ptr<TCommandPort> gCommandPort;
std::unique_ptr<TEchoServer> gEcho;

void PostLoop(benchmark::State& AState, int APort) {
  const TBytes body = TCrypto::Encrypt(ToBytes(kCommand), kConnectionPassword);
  const std::string text(body.begin(), body.end());
  httplib::Client client("127.0.0.1", APort);
  client.set_keep_alive(false);
  std::int64_t answered = 0;
  std::int64_t refused = 0;
  std::int64_t failed = 0;
  for (auto _ : AState) {
    const auto result = client.Post("/", text, "application/octet-stream");
    if (!result) {
      ++failed;
    } else if (result->status == 503) {
      ++refused;
    } else if (result->status == 200 && !result->body.empty()) {
      ++answered;
    } else {
      ++failed;
    }
  }
  AState.SetItemsProcessed(answered);
  AState.counters["refused_503"] = benchmark::Counter(static_cast<double>(refused), benchmark::Counter::kAvgThreads);
  AState.counters["failed"] = benchmark::Counter(static_cast<double>(failed), benchmark::Counter::kAvgThreads);
}

void BM_CommandPort(benchmark::State& AState) { PostLoop(AState, gCommandPort->Port()); }
BENCHMARK(BM_CommandPort)->Threads(kClients)->UseRealTime()->MinTime(5.0)->Unit(benchmark::kMicrosecond);

void BM_EchoServer(benchmark::State& AState) { PostLoop(AState, gEcho->Port()); }
BENCHMARK(BM_EchoServer)->Threads(kClients)->UseRealTime()->MinTime(5.0)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kestrum

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  kestrum::gCommandPort = std::make_unique<kestrum::TCommandPort>();
  kestrum::gEcho = std::make_unique<kestrum::TEchoServer>();
  benchmark::RunSpecifiedBenchmarks();
  kestrum::gEcho.reset();
  kestrum::gCommandPort.reset();
  benchmark::Shutdown();
  return 0;
}
