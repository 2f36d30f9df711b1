/*
 * Runs the heartbeat loop on a jthread. Each round either registers with the server or builds the
 * state packet on the main thread. It then exchanges the packet by HTTP or over the websocket, and
 * either applies the answer or handles the failure. Each round ends with a jittered period or the
 * fixed wait after registration. Round, Exchange, WebsocketSend and WaitWebsocketAnswer share
 * _packet and _noChangeValue, which tasks run through Synchronize also read and write while the
 * loop waits for them. The outage time grows only in Wait, and OnExchangeFailed compares it with
 * the settings' timeout.
 */
#include "service/serverlink/ping_server.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/logger.h"
#include "common/settings.h"
#include "common/utils.h"
#include "service/host/sync_event.h"
#include "service/serverlink/socket_connector.h"

namespace kestrum {

namespace {

// A one-byte websocket answer equal to this byte means "no change"; any other single byte is an
// error.
constexpr std::uint8_t kNoChangeCode = 0xF2;

// ws_timeout comes from the server: keep it to a sane range.
constexpr int kMinWebsocketTimeout = 100;
// WaitWebsocketAnswer clamps the setting, so 50 becomes 100 ms and 600000 becomes 300000 ms.
constexpr int kMaxWebsocketTimeout = 300000;

// Adds without overflow: with AValue at max minus 5 and AAdd 10 the result is max. A zero or
// negative AAdd leaves AValue unchanged, so a clock that reads earlier cannot lower the outage
// time.
std::int64_t SaturatingAdd(std::int64_t AValue, std::int64_t AAdd) {
  if (AAdd <= 0) return AValue;
  const std::int64_t limit = std::numeric_limits<std::int64_t>::max();
  return AValue > limit - AAdd ? limit : AValue + AAdd;
}

}  // namespace

// --- seams -------------------------------------------------------------------

TPingCommunicator TPingCommunicator::Default() {
  TPingCommunicator communicator;
  // Each function forwards to the TCommunicationModule static of the same name.
  communicator.Communicate = [](const std::string& APacket, const TBytes& APassword, const TSettings& ASettings,
                                const std::string& ANoChangeCode) {
    return TCommunicationModule::Communicate(APacket, APassword, ASettings, ANoChangeCode);
  };
  communicator.RegisterMe = [](const TSettings& ASettings) { return TCommunicationModule::RegisterMe(ASettings); };
  return communicator;
}

TPingClock TPingClock::Default() {
  TPingClock clock;
  clock.Now = [] { return std::chrono::steady_clock::now(); };
  // Stop signals the event, so the wait ends with it.
  clock.WaitForEvent = [](TSyncEvent& AEvent, std::chrono::milliseconds ATimeout, std::stop_token AStop) {
    if (!AStop.stop_requested()) AEvent.WaitFor(ATimeout);
  };
  return clock;
}

// --- TPingServerThread -------------------------------------------------------

TPingServerThread::TPingServerThread(TPingServerContext AContext) : FContext(std::move(AContext)) {}

TPingServerThread::~TPingServerThread() { Stop(); }

void TPingServerThread::Start() {
  // A second Start while the thread runs does nothing; after Stop has joined, the thread is no
  // longer joinable, so Start can run it again.
  if (FThread.joinable()) return;
  // Clears the stopping flag that Stop leaves set on the connector.
  FContext.Connector.SetStopping(false);
  FThread = std::jthread([this](std::stop_token AStop) { Execute(AStop); });
}

void TPingServerThread::Stop() {
  if (!FThread.joinable()) return;
  // Stop is requested before the events are set, so a loop woken by them sees the stop at its next
  // check.
  FThread.request_stop();
  // Both waits of a round end at once; a websocket attempt in progress is abandoned.
  FContext.Event.SetEvent();
  FContext.ResponseReceivedEvent.SetEvent();
  FContext.Connector.SetStopping(true);
  FThread.join();
}

// Both conditions are read anew on each call, so Round and Wait may get different answers within
// one round.
bool TPingServerThread::Registered() {
  // No state is exchanged under an empty connection password: the key would be the public default.
  return FContext.State.AppInitialized() && !FContext.State.ConnectionPassword().empty();
}

void TPingServerThread::RunSynchronized(const std::function<void()>& ATask) {
  // With Synchronize the task runs on the main thread while this thread waits. Either way an
  // exception of the task reaches the caller, which is why the tasks in Round and
  // OnExchangeSucceeded catch their own.
  if (FContext.Synchronize) {
    FContext.Synchronize(ATask);
  } else {
    ATask();
  }
}

void TPingServerThread::Execute(std::stop_token AStop) {
  TLogger::Fine("Ping thread has been launched");
  while (!AStop.stop_requested()) {
    std::string error;
    try {
      const std::optional<int> fixedWait = Round(AStop);
      // A stop during the round skips the wait, so the loop ends at once.
      if (AStop.stop_requested()) break;
      Wait(fixedWait, AStop);
      // A round that completed skips the error pause below.
      continue;
    } catch (const std::exception& e) {
      error = e.what();
    } catch (...) {
      error = "unknown error";
    }
    TLogger::Throwing("Error in a ping thread " + error);
    // A persistent error must not make the loop spin.
    std::mutex pauseLock;
    std::condition_variable_any pause;
    std::unique_lock lock(pauseLock);
    // The predicate is never true, so this sleeps the full ErrorPause unless stop is requested
    // earlier.
    pause.wait_for(lock, AStop, FContext.ErrorPause, [] { return false; });
  }
  // Runs once, after the loop has ended, still on the loop thread.
  FContext.Connector.DropConnection();
}

void TPingServerThread::Wait(std::optional<int> AFixedWait, std::stop_token AStop) {
  const auto waitStart = FContext.Clock.Now();
  // A registration's fixed wait replaces the jittered IMAlivePeriod for this one pause only.
  const int wait = AFixedWait ? *AFixedWait : JitterInterval(FContext.Settings.IMAlivePeriod());
  TLogger::Fine(fmt::format("We'll sleep {} ms.", wait));
  FContext.Clock.WaitForEvent(FContext.Event, std::chrono::milliseconds(wait), AStop);
  // Registration is checked after the wait, so a wait during which the station became registered
  // adds nothing.
  if (!Registered()) {
    // Only time spent waiting while unregistered counts toward an outage.
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(FContext.Clock.Now() - waitStart).count();
    _networkOutageTime.store(SaturatingAdd(_networkOutageTime.load(), waited));
  }
}

std::optional<int> TPingServerThread::Round(std::stop_token AStop) {
  std::optional<int> fixedWait;
  TRequestAnswer answer;
  if (Registered()) {
    const bool websocketMode = FContext.Settings.UseWebsockets();
    if (websocketMode) {
      // A fresh id per websocket packet lets a late answer to the previous one be ignored. In HTTP
      // mode the id is cleared, so no delivered response is accepted.
      FContext.State.NewPacketId();
    } else {
      FContext.State.ClearPacketId();
    }
    _packet.clear();
    // CreateResponse sets the flag through its reference; it starts false for every packet.
    _noChangeValue = false;
    bool built = false;
    RunSynchronized([this, &built] {
      try {
        _packet = FContext.State.CreateResponse(_noChangeValue);
        built = true;
      } catch (const std::exception& e) {
        TLogger::Warning(std::string("Error creating outbound packet ") + e.what());
      }
    });
    if (!built) {
      // Nothing sensible to send: try again after the usual wait.
      FContext.Connector.RefreshState();
      return std::nullopt;
    }
    // A no-change packet needs a code to refer to.
    if (_noChangeValue && FContext.State.NoChangeCode().empty()) _noChangeValue = false;
    if (!_noChangeValue && TLogger::IsEnabled(logFinest)) {
      TLogger::Finest("Sending the following to the server:" + RedactSecrets(_packet));
    }
    answer = Exchange(websocketMode, AStop);
  } else {
    // Unregistered, each round asks to register. Success fixes the next wait at kRegisteredWait,
    // jittered; failure keeps the usual period.
    answer = FContext.Communicator.RegisterMe(FContext.Settings);
    FContext.State.SetNeedAddGuardPort(true);
    if (answer.Result == rrOk) fixedWait = JitterInterval(kRegisteredWait);
  }
  // A round cut short by stop decides nothing.
  if (AStop.stop_requested()) return fixedWait;

  // A successful registration takes the same path as a state answer, so its text also reaches
  // ProcessState.
  if (answer.Result == rrOk || answer.Result == rrNoChange) {
    OnExchangeSucceeded(answer);
  } else {
    OnExchangeFailed(answer.Result);
  }
  // Runs on every path except a stop.
  FContext.Connector.RefreshState();
  return fixedWait;
}

TRequestAnswer TPingServerThread::Exchange(bool AWebsocketMode, std::stop_token AStop) {
  if (!AWebsocketMode) {
    // The code goes with the HTTP request only for a no-change packet.
    const std::string noChangeCode = _noChangeValue ? FContext.State.NoChangeCode() : std::string();
    return FContext.Communicator.Communicate(_packet, FContext.State.ConnectionPassword(), FContext.Settings,
                                             noChangeCode);
  }
  if (!FContext.Connector.GetConnected()) {
    TLogger::Fine("websocket not connected");
    // Nothing is sent; this is the same default answer a time-out gives.
    return {};
  }
  WebsocketSend();
  return WaitWebsocketAnswer(AStop);
}

void TPingServerThread::WebsocketSend() {
  const std::string id = FContext.State.PacketId();
  TLogger::Fine("Commandid=" + id);
  // A no-change message carries only the id and the code; a full packet is encrypted under the
  // connection password.
  const TBytes message = _noChangeValue
                             ? BuildNoChangeMessage(id, FContext.State.NoChangeCode())
                             : TCrypto::Encrypt(ToBytes(_packet), FContext.State.ConnectionPassword());
  // A connection lost meanwhile shows as the answer's time-out.
  if (!FContext.Connector.SendData(message)) TLogger::Fine("websocket not connected");
}

TRequestAnswer TPingServerThread::WaitWebsocketAnswer(std::stop_token AStop) {
  const auto timeout = std::chrono::milliseconds(
      std::clamp(FContext.Settings.WebsocketTimeout(), kMinWebsocketTimeout, kMaxWebsocketTimeout));
  // The deadline is fixed once, so wake-ups for other ids do not extend the total wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (remaining.count() <= 0 || !FContext.ResponseReceivedEvent.WaitFor(remaining)) break;
    // Stop sets this event too, so each wake-up is checked for a stop before the response is read.
    if (AStop.stop_requested()) return {};
    // The event may come from an answer to an earlier id that lost the race
    // with the new id: only an answer stored for this id ends the wait.
    std::string response = FContext.State.ReceivedResponse();
    // Nothing is stored for the current id yet: wait again for the time left.
    if (response.empty()) continue;
    if (response.size() == 1) {
      return {{}, static_cast<std::uint8_t>(response[0]) == kNoChangeCode ? rrNoChange : rrError};
    }
    return {std::move(response), rrOk};
  }
  TLogger::Fine("Wait timeout on websocket for server response");
  return {};
}

void TPingServerThread::OnExchangeSucceeded(const TRequestAnswer& AAnswer) {
  // Any successful exchange, including a no-change or a registration, ends the outage count.
  _networkOutageTime.store(0);
  FContext.State.SetAppInitialized(true);
  if (FContext.SetKillAll) FContext.SetKillAll(false);
  if (FContext.ResetSocketErrors) FContext.ResetSocketErrors();
  if (AAnswer.Result == rrOk) {
    TLogger::Fine("Received the following:");
    if (TLogger::IsEnabled(logFine)) TLogger::Fine(RedactSecrets(AAnswer.Text));
    // Stored in _packet so that the task below reads it on the main thread while this thread
    // waits.
    _packet = AAnswer.Text;
    RunSynchronized([this] {
      try {
        FContext.State.ProcessState(_packet);
      } catch (const std::exception& e) {
        TLogger::Warning(std::string("Error processing inbound packet ") + e.what());
      }
    });
  } else {
    TLogger::Fine("\"No Change\"");
  }
  FContext.Connector.SetNeedToReconnect(true);
}

void TPingServerThread::OnExchangeFailed(TRequestResult AResult) {
  TLogger::Warning("Server connection error - " + RequestResultName(AResult));
  FContext.State.ResetApplication();
  // Cleared after a failure and set again by the next success.
  FContext.Connector.SetNeedToReconnect(false);
  // The check is strictly greater. With a timeout of 60000 and unregistered waits of 30000, the
  // third failed round sees exactly 60000 and does nothing; the fourth sees 90000 and acts.
  if (_networkOutageTime.load() > FContext.Settings.NetworkOutageTimeout()) {
    TLogger::Fine("Connection has been lost completely");
    if (FContext.Settings.LockOnNetworkFailure() && FContext.LockConsole) RunSynchronized(FContext.LockConsole);
    if (!FContext.Settings.PermitLaunchMeteredSoftOnNetworkOutage() && FContext.SetKillAll) {
      FContext.SetKillAll(true);
    }
  }
}

}  // namespace kestrum
