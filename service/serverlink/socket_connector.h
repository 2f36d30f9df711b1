#pragma once
// The station's websocket to the lab server: opened after a successful
// exchange, closed after a failed one. It carries the state packets of
// websocket mode and their short answers, and the commands that the server
// pushes, whose replies go back on the same connection.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"
#include "service/serverlink/websocket_packet.h"

namespace kestrum {

class TSettings;
class ILinkState;
class TServerRequestHandler;
class TWebsocketClient;

// Where the websocket goes.
struct TWebsocketTarget {
  std::string Host;
  std::string Port;
  // Path, document and query, as sent in the upgrade request.
  std::string Resource;
  // wss: TLS with certificate verification.
  bool Secure = false;
};

// The target for a guard URL: the URL followed by "7"; port 80, or 443 for
// https, unless the URL names one; the resource carries "?hostname=", "&check="
// (the computer name encrypted with the connection password), the MAC
// parameters and one "&sm=" per MAC (the MAC encrypted likewise). Raises
// EUriError for a URL that cannot be parsed.
TWebsocketTarget BuildWebsocketTarget(std::string_view AGuardUrl, std::string_view AComputerName,
                                      const std::vector<std::string>& AMacs, const TBytes& AConnectionPassword);

class TSocketConnector {
 public:
  // Messages larger than this close the connection.
  static constexpr std::size_t kMaxMessageSize = 16 * 1024 * 1024;

  // The settings give the guard URL, adv_use_ws and ws_timeout (the bound of
  // connecting and of each handshake); the state gives the connection password
  // and the current packet id; other messages go to the request handler.
  TSocketConnector(const TSettings& ASettings, ILinkState& AState, TServerRequestHandler& AServerRequests);
  // Drops the connection.
  ~TSocketConnector();
  TSocketConnector(const TSocketConnector&) = delete;
  TSocketConnector& operator=(const TSocketConnector&) = delete;

  // Opens the websocket unless it is connected; waits at most ws_timeout.
  // Failures are logged and leave it unconnected. Nothing is opened while there
  // is no connection password or while stopping.
  void StartConnection();
  // Opens the websocket after a successful exchange in websocket mode, drops it
  // otherwise. Never raises.
  void RefreshState();
  // Closes and frees the client; bounded, never raises.
  void DropConnection();
  // Queues one binary message; false when not connected.
  bool SendData(const TBytes& AData);
  bool GetConnected() const;

  bool NeedToReconnect() const { return FNeedToReconnect.load(); }
  void SetNeedToReconnect(bool Value) { FNeedToReconnect.store(Value); }
  // While stopping no connection is opened and a connection attempt in progress
  // is abandoned.
  void SetStopping(bool Value);

  // A received binary message, as the reading thread hands it over; answers
  // the reply to send back (empty for none). Public so it can be driven alone.
  TBytes HandleBinaryData(const TBytes& AData);

 private:
  std::shared_ptr<TWebsocketClient> Client() const;

  const TSettings& FSettings;
  ILinkState& FState;
  TServerRequestHandler& FServerRequests;
  std::atomic<bool> FNeedToReconnect{false};
  std::atomic<bool> FStopping{false};
  // One opening or dropping at a time.
  std::mutex FConnectLock;
  // Guards FConnection; never held while a client is opened or closed.
  mutable std::mutex FLock;
  std::shared_ptr<TWebsocketClient> FConnection;
};

}  // namespace kestrum
