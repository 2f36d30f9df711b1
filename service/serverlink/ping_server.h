#pragma once
// The station's heartbeat: registers with the lab server, then sends the state
// packet at a jittered period (by HTTP or over the websocket), applies each
// answer, and watches for network outages, on which the station may lock
// itself and stop observed software.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "common/communication.h"
#include "platform/types.h"
#include "service/serverlink/server_request.h"

namespace kestrum {

class TSettings;
class TSyncEvent;
class TSocketConnector;
class TApplicationState;

// What the ping loop needs of the station state (TApplicationState through
// TApplicationStateLink; a fake in tests).
class IPingState : public ILinkState {
 public:
  virtual bool AppInitialized() = 0;
  virtual void SetAppInitialized(bool Value) = 0;
  virtual void SetNeedAddGuardPort(bool Value) = 0;
  // A fresh packet id (websocket mode), or none (HTTP mode); either drops an
  // answer stored for the previous id.
  virtual std::string NewPacketId() = 0;
  virtual void ClearPacketId() = 0;
  // The answer stored for the current id; empty when none has arrived.
  virtual std::string ReceivedResponse() = 0;
  virtual std::string NoChangeCode() = 0;
  // Run on the service's main thread.
  virtual std::string CreateResponse(bool& NoChangeValue) = 0;
  virtual bool ProcessState(const std::string& AText) = 0;
  virtual void ResetApplication() = 0;
};

// The state object as the ping loop, the websocket and the command server see it.
class TApplicationStateLink : public IPingState {
 public:
  explicit TApplicationStateLink(TApplicationState& AState);

  TBytes ConnectionPassword() override;
  std::string PacketId() override;
  bool DeliverResponse(std::string_view AId, std::string AText) override;
  bool AppInitialized() override;
  void SetAppInitialized(bool Value) override;
  void SetNeedAddGuardPort(bool Value) override;
  std::string NewPacketId() override;
  void ClearPacketId() override;
  std::string ReceivedResponse() override;
  std::string NoChangeCode() override;
  std::string CreateResponse(bool& NoChangeValue) override;
  bool ProcessState(const std::string& AText) override;
  void ResetApplication() override;

 private:
  TApplicationState& FState;
};

// The requests of the loop; by default TCommunicationModule's.
struct TPingCommunicator {
  std::function<TRequestAnswer(const std::string& APacket, const TBytes& AConnectionPassword,
                               const TSettings& ASettings, const std::string& ANoChangeCode)>
      Communicate;
  std::function<TRequestAnswer(const TSettings& ASettings)> RegisterMe;

  static TPingCommunicator Default();
};

// Time as the loop sees it; tests put a virtual clock here.
struct TPingClock {
  std::function<std::chrono::steady_clock::time_point()> Now;
  // Waits on the event for at most the time; ends early when stop is requested.
  std::function<void(TSyncEvent& AEvent, std::chrono::milliseconds ATimeout, std::stop_token AStop)> WaitForEvent;

  static TPingClock Default();
};

// Everything the loop uses. The references must outlive the thread.
struct TPingServerContext {
  TSettings& Settings;
  IPingState& State;
  TSocketConnector& Connector;
  // hEvent: cuts the round's wait short. hResponseReceivedEvent: a websocket
  // answer has arrived.
  TSyncEvent& Event;
  TSyncEvent& ResponseReceivedEvent;
  // Runs a task on the service's main thread and waits for it (its exception is
  // raised to the caller); empty: the task runs on the loop's own thread.
  std::function<void(std::function<void()>)> Synchronize{};
  // The monitor's kill-all flag.
  std::function<void(bool)> SetKillAll{};
  // Locks the console locker (run through Synchronize).
  std::function<void()> LockConsole{};
  // Resets the socket-error watchdog after a successful exchange.
  std::function<void()> ResetSocketErrors{};
  TPingCommunicator Communicator = TPingCommunicator::Default();
  TPingClock Clock = TPingClock::Default();
  // The pause after an error inside a round, so a persistent error cannot spin.
  std::chrono::milliseconds ErrorPause{1000};
};

class TPingServerThread {
 public:
  // The wait after a successful registration: jittered.
  static constexpr int kRegisteredWait = 2000;

  explicit TPingServerThread(TPingServerContext AContext);
  // Stops the thread.
  ~TPingServerThread();
  TPingServerThread(const TPingServerThread&) = delete;
  TPingServerThread& operator=(const TPingServerThread&) = delete;

  // Starts the loop on its own thread; nothing when it runs already.
  void Start();
  // Wakes the loop's waits, abandons a websocket connection in progress, joins
  // the thread and drops the websocket. A request in flight runs to its own
  // time-out first. Not from a task that Synchronize runs: the loop may be
  // waiting for that very thread.
  void Stop();
  bool Running() const { return FThread.joinable(); }

  // Milliseconds waited while unregistered since the last successful exchange.
  std::int64_t NetworkOutageTime() const { return _networkOutageTime.load(); }

 private:
  void Execute(std::stop_token AStop);
  // One round up to the wait; answers the wait fixed by a registration, if any.
  std::optional<int> Round(std::stop_token AStop);
  // The wait between rounds, and the outage count.
  void Wait(std::optional<int> AFixedWait, std::stop_token AStop);
  TRequestAnswer Exchange(bool AWebsocketMode, std::stop_token AStop);
  void WebsocketSend();
  TRequestAnswer WaitWebsocketAnswer(std::stop_token AStop);
  void OnExchangeSucceeded(const TRequestAnswer& AAnswer);
  void OnExchangeFailed(TRequestResult AResult);
  void RunSynchronized(const std::function<void()>& ATask);
  bool Registered();

  TPingServerContext FContext;
  std::jthread FThread;
  // Saturates instead of overflowing.
  std::atomic<std::int64_t> _networkOutageTime{0};
  bool _noChangeValue = false;
  std::string _packet;
};

}  // namespace kestrum
