#include "service/localserver/bounded_http_server.h"

#include <fmt/format.h>

#include <charconv>
#include <exception>
#include <string_view>

#include "common/logger.h"
#include "common/utils.h"
#include "platform/connection_socket.h"
#include "platform/memory.h"
#include "service/localserver/deadline_stream.h"

namespace kestrum {

namespace {

// The allocator's own default for blocks it maps on their own.
constexpr std::size_t kLargeBlock = 128 * 1024;

constexpr std::string_view kBusy =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// The methods whose body the library reads to the end of the connection when
// it has no length.
bool CarriesBody(const std::string& AMethod) {
  return AMethod == "POST" || AMethod == "PUT" || AMethod == "PATCH" || AMethod == "PRI";
}

// A decimal length, nothing else.
std::optional<std::size_t> ParseLength(std::string_view AText) {
  const std::string text = Trim(AText);
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// What the admission of one connection's request needs; the connection's own
// thread runs the library's whole exchange, so it finds its connection here.
struct TBoundedHttpServer::TConnection {
  TDeadlineStream* Stream = nullptr;
  std::size_t Reserved = 0;
};

thread_local TBoundedHttpServer::TConnection* TBoundedHttpServer::tConnection = nullptr;

TBoundedHttpServer::TBoundedHttpServer(THttpBounds ABounds, TEarlyRefusal ARefusal, std::size_t AMaxConnections,
                                       std::vector<platform::TUserId> AUnixUsers)
    : FBounds(ABounds),
      FRefusal(std::move(ARefusal)),
      FAdmission(FBounds.PeerCounting, FBounds.MaxConnectionsPerPeer, std::move(AUnixUsers)),
      FThreads(AMaxConnections) {
  // A body grows to its whole size in one block: mapped on its own, it goes
  // back to the system with its request, whichever thread read it.
  platform::MapBlocksFrom(kLargeBlock);
  set_payload_max_length(FBounds.MaxBody);
  set_pre_routing_handler(
      [this](const httplib::Request& ARequest, httplib::Response& AResponse) { return Admit(ARequest, AResponse); });
  // Connections are taken on the accepting thread; the stop of the listening
  // joins their threads.
  new_task_queue = [this] { return new TOnAcceptingThread([this] { FThreads.shutdown(); }); };
}

bool TBoundedHttpServer::process_and_close_socket(socket_t ASocket) {
  const auto started = TDeadlineStream::TClock::now();
  std::string peer;
  const TAdmission admission = FAdmission.Enter(FAdmission.Facts(ASocket), peer);
  if (admission != TAdmission::Admitted) {
    const std::string address = peer.empty() ? platform::PeerEnd(ASocket).Address : peer;
    if (std::uint64_t suppressed = 0; FRefusalLog.Admit(address, suppressed)) {
      TLogger::Fine(fmt::format("Connection from {} refused: {}{}", address,
                                AdmissionText(admission, FAdmission.MaxPerPeer()), TLogRateLimit::SuppressedNote(suppressed)));
    }
    platform::SendNow(ASocket, kBusy.data(), kBusy.size());
    platform::CloseConnection(ASocket);
    return false;
  }
  // Waits while every thread is taken; the peer's place is held meanwhile.
  FThreads.enqueue([this, ASocket, started, peer] {
    Serve(ASocket, started);
    FAdmission.Leave(peer);
  });
  return true;
}

void TBoundedHttpServer::Serve(socket_t ASocket, TDeadlineStream::TClock::time_point AStarted) {
  const platform::TSocketEnd peer = platform::PeerEnd(ASocket);
  {
    std::lock_guard lock(FLock);
    if (FEnding) platform::EndConnection(ASocket);
    FLive.insert(ASocket);
  }
  TDeadlineStream stream(ASocket, peer, AStarted + FBounds.RequestDeadline, FBounds.WriteTime, FBounds.MaxHeader);
  TConnection connection{&stream};
  tConnection = &connection;
  try {
    bool closed = false;
    process_request(stream, true, closed, nullptr);
  } catch (const std::exception& e) {
    TLogger::Warning(std::string("webserver exception ") + e.what());
  }
  tConnection = nullptr;
  if (stream.TimedOut()) {
    TLogger::Fine(fmt::format("Connection from {} closed: its request was not read within {} ms", peer.Address,
                              FBounds.RequestDeadline.count()));
  } else if (stream.HeaderTooLarge()) {
    TLogger::Fine(
        fmt::format("Connection from {} closed: its header is over {} bytes", peer.Address, FBounds.MaxHeader));
  }
  // The request and its body are gone with the exchange.
  ReleaseBody(connection.Reserved);
  {
    std::lock_guard lock(FLock);
    FLive.erase(ASocket);
  }
  platform::CloseConnection(ASocket);
}

void TBoundedHttpServer::EndConnections() {
  std::lock_guard lock(FLock);
  FEnding = true;
  for (const socket_t socket : FLive) platform::EndConnection(socket);
}

httplib::Server::HandlerResponse TBoundedHttpServer::Admit(const httplib::Request& ARequest,
                                                           httplib::Response& AResponse) {
  TConnection* connection = tConnection;
  const auto refuse = [&](int AStatus, const std::string& AWhy) {
    if (std::uint64_t suppressed = 0; FRefusalLog.Admit(ARequest.remote_addr, suppressed)) {
      TLogger::Fine(fmt::format("Request from {} refused ({}): {}{}", ARequest.remote_addr, AStatus, AWhy,
                                TLogRateLimit::SuppressedNote(suppressed)));
    }
    AResponse.status = AStatus;
    return HandlerResponse::Handled;
  };
  if (connection == nullptr) return refuse(500, "no connection of this server");
  connection->Stream->HeaderRead();
  if (FRefusal) {
    if (const auto status = FRefusal(ARequest)) {
      AResponse.status = *status;
      return HandlerResponse::Handled;
    }
  }
  // A body is read only when its length is known before it comes, and only as
  // it is: the library would read a body without a length, or decompress one,
  // with no bound.
  if (ARequest.has_header("Transfer-Encoding")) return refuse(411, "a body without a length");
  const std::string encoding = Trim(ARequest.get_header_value("Content-Encoding"));
  if (!encoding.empty() && !SameText(encoding, "identity")) return refuse(415, "an encoded body");
  std::size_t length = 0;
  if (ARequest.has_header("Content-Length")) {
    const auto parsed = ParseLength(ARequest.get_header_value("Content-Length"));
    if (!parsed || ARequest.get_header_value_count("Content-Length") != 1) return refuse(400, "no valid length");
    length = *parsed;
  } else if (CarriesBody(ARequest.method)) {
    return refuse(411, "a body without a length");
  }
  if (length > FBounds.MaxBody) {
    return refuse(413, fmt::format("a body of {} bytes, over {}", length, FBounds.MaxBody));
  }
  if (!ReserveBody(length)) return refuse(503, fmt::format("a body of {} bytes, over the budget", length));
  connection->Reserved = length;
  return HandlerResponse::Unhandled;
}

bool TBoundedHttpServer::ReserveBody(std::size_t ASize) {
  if (ASize == 0) return true;
  std::lock_guard lock(FLock);
  if (ASize > FBounds.BodyBudget - FBodiesInFlight) return false;
  FBodiesInFlight += ASize;
  return true;
}

void TBoundedHttpServer::ReleaseBody(std::size_t ASize) {
  if (ASize == 0) return;
  bool giveBack = false;
  {
    std::lock_guard lock(FLock);
    FBodiesInFlight -= ASize;
    FBodiesSinceReturn += ASize;
    if (FBodiesInFlight == 0 && FBodiesSinceReturn >= FBounds.ReturnMemoryAfter) {
      FBodiesSinceReturn = 0;
      giveBack = true;
    }
  }
  if (giveBack) platform::ReturnFreedMemory();
}

}  // namespace kestrum
