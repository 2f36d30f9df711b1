#pragma once
// Commands from labsim to a station: the order an administrator or a test gives,
// the HTTP post to the station's command port (done by the caller's transport),
// and the open websocket channels, on which a command goes out as a binary
// message and the station's answer comes back on the same channel.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/types.h"

namespace kestrum::labsim {

enum class TCommandVia { Http, Websocket };

// "http"; "websocket" or "ws". nullopt for anything else.
std::optional<TCommandVia> ParseVia(std::string_view text);
// The log's transport: "http" or "ws".
std::string_view TransportText(TCommandVia via);

struct TCommandOrder {
  std::string Station;
  TCommandVia Via = TCommandVia::Http;
  std::string Command;  // the command's XML text
  // How long the station has to answer. Over the websocket an empty answer sends
  // nothing back, so a command without an answer always waits this long.
  std::chrono::milliseconds Wait{10000};
};

// The order as one line of the control socket:
// {"station": "LAB-07", "via": "http", "command": "<command>...</command>", "wait_seconds": 10}.
// Raises std::invalid_argument with the reason for anything else.
TCommandOrder OrderFromJson(const nlohmann::json& request);
nlohmann::json OrderToJson(const TCommandOrder& order);
// The longest wait an order may ask for.
inline constexpr std::chrono::seconds kMaxCommandWait{600};

// The station's answer to a POST at its command port.
struct THttpReply {
  bool Reached = false;
  int Status = 0;
  std::string Body;   // binary
  std::string Error;  // why the port was not reached
};
// Posts the body to 127.0.0.1:port and answers what came back.
using THttpPoster = std::function<THttpReply(int port, const std::string& body, std::chrono::milliseconds wait)>;

// Queues one binary message on a websocket channel; callable from any thread.
using TWsOutlet = std::function<void(TBytes)>;

// The open websocket channels by station, and the commands waiting on them for
// their answers: one command at a time per station, so that an answer without an
// id is still the answer to the command that waits.
class TWsChannels {
 public:
  enum class TOutcome { Answered, NoAnswer, NoChannel, Busy, Closed };
  struct TResult {
    TOutcome Outcome = TOutcome::NoAnswer;
    std::string Answer;
  };

  // A channel of the station, replacing any earlier one; answers its token.
  std::uint64_t Open(std::string_view hostname, TWsOutlet outlet);
  // After Close returns, the channel's outlet is never called again. Token 0 is no channel.
  void Close(std::uint64_t token);
  // Sends the message and waits for the answer whose id is the command's (an
  // answer without id for a command without one).
  TResult SendAndWait(std::string_view hostname, TBytes message, std::optional<std::string> id,
                      std::chrono::milliseconds wait);
  // A "response" document from the station: true when it was the answer a command waits for.
  bool Offer(std::string_view hostname, std::string_view id, const std::string& text);
  // Ends every wait at once (labsim stops).
  void Shutdown();

 private:
  struct TChannel {
    std::uint64_t Token = 0;
    TWsOutlet Outlet;
  };
  struct TWaiter {
    std::uint64_t Token = 0;
    std::optional<std::string> Id;
    std::optional<std::string> Answer;
  };

  std::mutex FLock;
  std::condition_variable FChanged;
  std::uint64_t FNextToken = 1;
  bool FShutdown = false;
  std::map<std::string, TChannel> FChannels;  // upper-cased names
  std::map<std::string, TWaiter*> FWaiters;   // upper-cased names
};

}  // namespace kestrum::labsim
