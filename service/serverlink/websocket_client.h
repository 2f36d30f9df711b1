#pragma once
// The websocket client of the socket connector: one connection on its own I/O
// thread. Connecting, each handshake and closing are bounded; writes are queued
// and go out one at a time; each received binary message is handed to a
// callback on the I/O thread, whose reply (if any) is sent back.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "platform/types.h"
#include "service/serverlink/socket_connector.h"

namespace kestrum {

struct TWebsocketClientOptions {
  TWebsocketTarget Target;
  // Bound of the whole connection attempt, and of closing.
  std::chrono::milliseconds Timeout{20000};
  // wss: an extra trusted CA file besides the system store; no verification at all.
  std::string CAFile;
  bool NoVerify = false;
  std::size_t MaxMessageSize = 16 * 1024 * 1024;
};

class TWebsocketClient {
 public:
  // A received binary message; answers the reply to send back (empty for none).
  using TMessageHandler = std::function<TBytes(const TBytes& AData)>;
  using TNotifyHandler = std::function<void()>;

  // Starts the I/O thread; nothing is connected yet.
  TWebsocketClient(TWebsocketClientOptions AOptions, TMessageHandler AOnMessage, TNotifyHandler AOnOpened,
                   TNotifyHandler AOnClosed);
  // Closes (bounded) and joins the I/O thread. Never from the I/O thread itself.
  ~TWebsocketClient();
  TWebsocketClient(const TWebsocketClient&) = delete;
  TWebsocketClient& operator=(const TWebsocketClient&) = delete;

  // Resolves, connects, does the TLS handshake when secure, and upgrades; waits
  // at most the time-out. Raises std::runtime_error with the reason on failure,
  // on time-out and when cancelled.
  void Connect();
  // Ends a connection attempt in progress (from any thread).
  void Cancel();
  bool Connected() const;
  // Queues one binary message; false when not connected.
  bool Send(TBytes AData);
  // Closes the websocket (a close handshake bounded by the time-out) and stops
  // the I/O thread; OnClosed runs once, if it has not yet.
  void Close();

 private:
  class TImpl;
  std::unique_ptr<TImpl> FImpl;
};

}  // namespace kestrum
