/*
 * Test doubles for the server-link ping loop and its websocket. FakeLinkState keeps the link state
 * under one mutex and sets the borrowed answer event when a response arrives for the pending
 * packet id. ScriptedServer replays queued answers through the TPingCommunicator callbacks and
 * records each request. VirtualClock hands out a TPingClock whose waits only advance a virtual
 * time, until a set number of waits has passed and the loop is held until it is stopped.
 * TestWebsocketServer runs one asio I/O thread that accepts clients, records what they send,
 * answers through a handler and can push to or drop the client connected last.
 */
#pragma once
// Test doubles for the ping loop and the websocket: a link state, a scripted
// lab server behind the request seam, a virtual clock for the loop's waits,
// and a small websocket server on 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "common/crypto.h"
#include "service/host/sync_event.h"
#include "service/serverlink/ping_server.h"
#include "service/serverlink/socket_connector.h"

namespace kestrum::testing {

using namespace std::chrono_literals;

// The link state as TApplicationState keeps it, reduced to what the loop uses.
class FakeLinkState : public IPingState {
 public:
  // The event is borrowed, so it must outlive the fake. DeliverResponse sets it, and NewPacketId
  // and ClearPacketId reset it.
  explicit FakeLinkState(TSyncEvent& AAnswerEvent) : FAnswerEvent(AAnswerEvent) {}

  // Registered with a connection password.
  void Register(std::string APassword) {
    std::lock_guard lock(FLock);
    // The password and the initialized flag change under the same lock, so the loop never sees one
    // without the other.
    FPassword = ToBytes(APassword);
    FInitialized = true;
  }
  // The flag is not consumed: every later CreateResponse reports it until it is set again or
  // ResetApplication clears it.
  void SetNoChange(bool AFlag, std::string ACode) {
    std::lock_guard lock(FLock);
    FNextNoChange = AFlag;
    FNoChangeCode = std::move(ACode);
  }
  void SetFailCreate(bool AFail) {
    std::lock_guard lock(FLock);
    FFailCreate = AFail;
  }
  // Unlike NewPacketId this leaves the answer event as it is and only drops an earlier response.
  void SetCurrentPacketId(std::string AId) {
    std::lock_guard lock(FLock);
    FPacketId = std::move(AId);
    FResponse.clear();
  }
  std::vector<std::string> Processed() {
    std::lock_guard lock(FLock);
    return FProcessed;
  }
  int Resets() {
    std::lock_guard lock(FLock);
    return FResets;
  }
  int Created() {
    std::lock_guard lock(FLock);
    return FCreated;
  }
  bool NeedAddGuardPort() {
    std::lock_guard lock(FLock);
    return FNeedGuardPort;
  }

  TBytes ConnectionPassword() override {
    std::lock_guard lock(FLock);
    return FPassword;
  }
  std::string PacketId() override {
    std::lock_guard lock(FLock);
    return FPacketId;
  }
  bool DeliverResponse(std::string_view AId, std::string AText) override {
    std::lock_guard lock(FLock);
    // Only an answer for the pending id is taken. With id "A" pending, an answer for "B" returns
    // false and leaves the event unset, and with no id pending every answer is refused.
    if (FPacketId.empty() || AId != FPacketId) return false;
    FResponse = std::move(AText);
    FAnswerEvent.SetEvent();
    return true;
  }
  bool AppInitialized() override {
    std::lock_guard lock(FLock);
    return FInitialized;
  }
  void SetAppInitialized(bool Value) override {
    std::lock_guard lock(FLock);
    FInitialized = Value;
  }
  void SetNeedAddGuardPort(bool Value) override {
    std::lock_guard lock(FLock);
    FNeedGuardPort = Value;
  }
  // The event is reset with the new id, so a wait that follows is woken only by the answer to this
  // packet.
  std::string NewPacketId() override {
    std::lock_guard lock(FLock);
    FPacketId = MakePacketId();
    FResponse.clear();
    FAnswerEvent.ResetEvent();
    return FPacketId;
  }
  void ClearPacketId() override {
    std::lock_guard lock(FLock);
    FPacketId.clear();
    FResponse.clear();
    FAnswerEvent.ResetEvent();
  }
  std::string ReceivedResponse() override {
    std::lock_guard lock(FLock);
    return FResponse;
  }
  std::string NoChangeCode() override {
    std::lock_guard lock(FLock);
    return FNoChangeCode;
  }
  std::string CreateResponse(bool& NoChangeValue) override {
    std::lock_guard lock(FLock);
    // The throw comes before the count, so Created counts only packets that were built.
    if (FFailCreate) throw std::runtime_error("packet cannot be built");
    ++FCreated;
    NoChangeValue = FNextNoChange;
    std::string packet = "<command version=\"1.0.0.1\"";
    if (!FPacketId.empty()) packet += " id=\"" + FPacketId + "\"";
    return packet + "><name>i_am_alive</name></command>";
  }
  // A control state with "communicate_password" hands out the key, as the real one does.
  bool ProcessState(const std::string& AText) override {
    std::lock_guard lock(FLock);
    // Every state is recorded and accepted, whether or not it carries a key.
    FProcessed.push_back(AText);
    const auto open = AText.find("<communicate_password>");
    if (open == std::string::npos) return true;
    const auto start = open + std::string("<communicate_password>").size();
    // The key runs up to the next '<': "<communicate_password>k1</communicate_password>" gives
    // "k1", and with no later '<' it takes the rest of the text.
    FPassword = ToBytes(AText.substr(start, AText.find('<', start) - start));
    return true;
  }
  // The packet id, response, guard-port flag and create failure survive a reset; only the
  // registration, password and no-change settings are dropped.
  void ResetApplication() override {
    std::lock_guard lock(FLock);
    ++FResets;
    FPassword.clear();
    FNoChangeCode.clear();
    FNextNoChange = false;
    FInitialized = false;
  }

 private:
  TSyncEvent& FAnswerEvent;
  std::mutex FLock;
  bool FInitialized = false;
  TBytes FPassword;
  std::string FPacketId;
  std::string FResponse;
  std::string FNoChangeCode;
  bool FNextNoChange = false;
  bool FFailCreate = false;
  bool FNeedGuardPort = false;
  int FResets = 0;
  int FCreated = 0;
  std::vector<std::string> FProcessed;
};

// The answers of the lab server's HTTP side, in order; the last one repeats.
class ScriptedServer {
 public:
  // The new script replaces the old one, and any answers not yet used are dropped.
  void Registrations(std::vector<TRequestAnswer> AAnswers) {
    std::lock_guard lock(FLock);
    FRegister.assign(AAnswers.begin(), AAnswers.end());
  }
  void Exchanges(std::vector<TRequestAnswer> AAnswers) {
    std::lock_guard lock(FLock);
    FCommunicate.assign(AAnswers.begin(), AAnswers.end());
  }
  // Read at each request (the loop's outage count, for instance).
  void Observe(std::function<std::int64_t()> AProbe) { FProbe = std::move(AProbe); }

  // One record per request, in the order the requests came in.
  struct TCall {
    std::string Kind;  // "register" or "communicate"
    std::string NoChangeCode;
    std::string Password;
    std::int64_t Probe = 0;
  };
  std::vector<TCall> Calls() {
    std::lock_guard lock(FLock);
    return FCalls;
  }

  // The lambdas capture this, so the server must outlive the communicator. Registrations are
  // recorded with an empty code and password.
  TPingCommunicator Communicator() {
    TPingCommunicator c;
    c.RegisterMe = [this](const TSettings&) { return Next("register", FRegister, {}, {}); };
    c.Communicate = [this](const std::string&, const TBytes& APassword, const TSettings&, const std::string& ACode) {
      return Next("communicate", FCommunicate, ACode, BytesToString(APassword));
    };
    return c;
  }

 private:
  TRequestAnswer Next(const std::string& AKind, std::deque<TRequestAnswer>& AQueue, const std::string& ACode,
                      const std::string& APassword) {
    // The probe is called before FLock is taken, so its value is the one seen as the request came
    // in.
    const std::int64_t probe = FProbe ? FProbe() : 0;
    std::lock_guard lock(FLock);
    FCalls.push_back({AKind, ACode, APassword, probe});
    // An empty script answers with a default-constructed TRequestAnswer.
    if (AQueue.empty()) return {};
    TRequestAnswer answer = AQueue.front();
    // The last answer is never popped, so it repeats: the script {A, B} answers A, B, B, B.
    if (AQueue.size() > 1) AQueue.pop_front();
    return answer;
  }

  std::mutex FLock;
  std::deque<TRequestAnswer> FRegister;
  std::deque<TRequestAnswer> FCommunicate;
  std::vector<TCall> FCalls;
  std::function<std::int64_t()> FProbe;
};

// The loop's waits pass at once in virtual time; after ARounds waits the loop
// is held in a real wait until it is stopped.
class VirtualClock {
 public:
  // AExtraPerWait is added to the virtual time on each wait, on top of the timeout the loop asked
  // for.
  explicit VirtualClock(std::size_t ARounds, std::chrono::milliseconds AExtraPerWait = 0ms)
      : FRounds(ARounds), FExtra(AExtraPerWait) {}

  TPingClock Clock() {
    TPingClock clock;
    clock.Now = [this] {
      std::lock_guard lock(FLock);
      return FNow;
    };
    clock.WaitForEvent = [this](TSyncEvent& AEvent, std::chrono::milliseconds ATimeout, std::stop_token AStop) {
      bool hold;
      {
        std::lock_guard lock(FLock);
        // Each wait records its timeout in milliseconds and moves virtual time on. With ARounds 3,
        // an extra 5ms and 1000ms timeouts, Now reads 1005ms, 2010ms and 3015ms, and the third
        // wait holds.
        FWaits.push_back(static_cast<int>(ATimeout.count()));
        FNow += ATimeout + FExtra;
        // From the ARounds-th wait on, every wait holds; with ARounds 0 even the first one does.
        hold = FWaits.size() >= FRounds;
        FChanged.notify_all();
      }
      if (hold) {
        while (!AStop.stop_requested()) AEvent.WaitFor(20ms);
      }
    };
    return clock;
  }
  // True once ARounds waits have been made, false if the timeout passes first.
  bool WaitRounds(std::chrono::milliseconds ATimeout = 20s) {
    std::unique_lock lock(FLock);
    return FChanged.wait_for(lock, ATimeout, [this] { return FWaits.size() >= FRounds; });
  }
  std::vector<int> Waits() {
    std::lock_guard lock(FLock);
    return FWaits;
  }

 private:
  const std::size_t FRounds;
  const std::chrono::milliseconds FExtra;
  std::mutex FLock;
  std::condition_variable FChanged;
  std::chrono::steady_clock::time_point FNow{};
  std::vector<int> FWaits;
};

// A websocket server on 127.0.0.1 at a free port, one I/O thread. Each binary
// message received is recorded and answered through the handler; messages can
// also be pushed to the client connected last.
class TestWebsocketServer {
 public:
  using THandler = std::function<std::vector<TBytes>(const TBytes& AMessage)>;

  TestWebsocketServer() {
    namespace asio = boost::asio;
    FAcceptor.open(asio::ip::tcp::v4());
    FAcceptor.set_option(asio::socket_base::reuse_address(true));
    // Port 0 lets the system pick a free port, which is read back from the bound endpoint.
    FAcceptor.bind({asio::ip::make_address("127.0.0.1"), 0});
    FAcceptor.listen();
    FPort = FAcceptor.local_endpoint().port();
    // The first accept is queued before the I/O thread starts running handlers.
    Accept();
    FThread = std::thread([this] { FIo.run(); });
  }
  ~TestWebsocketServer() {
    // The work guard is dropped and the context stopped before the join, so run returns even with
    // reads still pending.
    FWork.reset();
    FIo.stop();
    FThread.join();
  }

  int Port() const { return FPort; }
  void SetHandler(THandler AHandler) {
    std::lock_guard lock(FLock);
    FHandler = std::move(AHandler);
  }
  // Pushes one binary message to the client connected last.
  void Push(TBytes AMessage) {
    // The send runs on the I/O thread, the only thread that touches FCurrent and the outbox. With
    // no live client the message is dropped.
    boost::asio::post(FIo, [this, message = std::move(AMessage)]() mutable {
      if (auto session = FCurrent.lock()) session->Send(std::move(message));
    });
  }
  // Closes the connection of the client connected last.
  void Disconnect() {
    boost::asio::post(FIo, [this] {
      if (auto session = FCurrent.lock()) {
        boost::system::error_code ignored;
        // Only the TCP socket is closed, with no websocket close handshake, so the client sees its
        // connection drop.
        session->Ws.next_layer().close(ignored);
      }
    });
  }
  std::vector<std::string> Targets() {
    std::lock_guard lock(FLock);
    return FTargets;
  }
  std::vector<TBytes> Received() {
    std::lock_guard lock(FLock);
    return FReceived;
  }
  bool WaitReceived(std::size_t ACount, std::chrono::milliseconds ATimeout = 10s) {
    std::unique_lock lock(FLock);
    return FChanged.wait_for(lock, ATimeout, [&] { return FReceived.size() >= ACount; });
  }
  bool WaitConnections(std::size_t ACount, std::chrono::milliseconds ATimeout = 10s) {
    std::unique_lock lock(FLock);
    return FChanged.wait_for(lock, ATimeout, [&] { return FOpened >= ACount; });
  }

 private:
  // A session lives as long as one of its pending handlers holds a shared pointer to it. Once the
  // last one ends, FCurrent expires.
  struct Session : std::enable_shared_from_this<Session> {
    Session(TestWebsocketServer& AServer, boost::asio::ip::tcp::socket ASocket)
        : Server(AServer), Ws(std::move(ASocket)) {}

    void Start() {
      auto self = shared_from_this();
      // The HTTP upgrade request is read first so that its target can be recorded, and the
      // handshake is then accepted with that same request.
      boost::beast::http::async_read(Ws.next_layer(), Buffer, Request, [self](boost::beast::error_code ec, std::size_t) {
        if (ec) return;
        {
          std::lock_guard lock(self->Server.FLock);
          self->Server.FTargets.emplace_back(self->Request.target());
        }
        self->Ws.async_accept(self->Request, [self](boost::beast::error_code ec2) {
          if (ec2) return;
          // Set on the I/O thread only, so each new handshake makes the newest client the one Push
          // and Disconnect reach.
          self->Server.FCurrent = self;
          {
            std::lock_guard lock(self->Server.FLock);
            ++self->Server.FOpened;
            self->Server.FChanged.notify_all();
          }
          self->Read();
        });
      });
    }
    void Read() {
      auto self = shared_from_this();
      // The previous message is consumed, so the next read starts with an empty buffer.
      Buffer.consume(Buffer.size());
      Ws.async_read(Buffer, [self](boost::beast::error_code ec, std::size_t) {
        if (ec) return;
        TBytes data(self->Buffer.size());
        boost::asio::buffer_copy(boost::asio::buffer(data), self->Buffer.data());
        THandler handler;
        {
          std::lock_guard lock(self->Server.FLock);
          self->Server.FReceived.push_back(data);
          self->Server.FChanged.notify_all();
          // The handler is copied under the lock and called outside it. Its replies go out in the
          // order returned, after the message has been recorded.
          handler = self->Server.FHandler;
        }
        if (handler) {
          for (TBytes& reply : handler(data)) self->Send(std::move(reply));
        }
        self->Read();
      });
    }
    void Send(TBytes AMessage) {
      Outbox.push_back(std::move(AMessage));
      // Only one async_write may run on the stream at a time, so a write starts only when the
      // queue was empty. Later messages wait and are written from the completion of the one
      // before.
      if (Outbox.size() == 1) Write();
    }
    void Write() {
      auto self = shared_from_this();
      Ws.binary(true);
      Ws.async_write(boost::asio::buffer(Outbox.front()), [self](boost::beast::error_code ec, std::size_t) {
        self->Outbox.pop_front();
        if (!ec && !self->Outbox.empty()) self->Write();
      });
    }

    TestWebsocketServer& Server;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> Ws;
    boost::beast::flat_buffer Buffer;
    boost::beast::http::request<boost::beast::http::string_body> Request;
    std::deque<TBytes> Outbox;
  };

  void Accept() {
    // Each accepted connection re-arms the accept; an accept error ends accepting.
    FAcceptor.async_accept([this](boost::beast::error_code ec, boost::asio::ip::tcp::socket socket) {
      if (ec) return;
      std::make_shared<Session>(*this, std::move(socket))->Start();
      Accept();
    });
  }

  boost::asio::io_context FIo;
  // Keeps run from returning while no operation is pending.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> FWork{boost::asio::make_work_guard(FIo)};
  boost::asio::ip::tcp::acceptor FAcceptor{FIo};
  int FPort = 0;
  std::weak_ptr<Session> FCurrent;
  std::mutex FLock;
  std::condition_variable FChanged;
  THandler FHandler;
  std::vector<std::string> FTargets;
  std::vector<TBytes> FReceived;
  // Counts completed websocket handshakes, not accepted TCP connections.
  std::size_t FOpened = 0;
  std::thread FThread;
};

}  // namespace kestrum::testing
