#pragma once
// The head of every request that the lab server sends to the station outside
// the station's own exchange (a websocket message, or a POST to the command
// server): decryption under the connection password, the delayed answer to the
// station's own state packet, and the hand-over of commands to the command
// handler, whose reply is encrypted the same way.
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "platform/types.h"

namespace kestrum {

// What the server link needs of the station's link state, so the websocket and
// the command server can be driven without the whole state object.
class ILinkState {
 public:
  virtual ~ILinkState() = default;
  // The key of the state exchange; empty while the station is not registered.
  virtual TBytes ConnectionPassword() = 0;
  // The id of the packet sent last in websocket mode; empty in HTTP mode.
  virtual std::string PacketId() = 0;
  // Stores an answer and signals the answer event when AId is the current,
  // non-empty packet id (atomically with respect to a new id); false otherwise.
  virtual bool DeliverResponse(std::string_view AId, std::string AText) = 0;
};

// The server command handler: the parsed request and its text; answers the reply
// text, empty for none.
using TServerCommandHandler =
    std::function<std::string(const pugi::xml_document& ARequest, const std::string& ARequestText)>;

class TServerRequestHandler {
 public:
  // Larger requests are refused before decryption.
  static constexpr std::size_t kMaxRequestSize = 16 * 1024 * 1024;

  explicit TServerRequestHandler(ILinkState& AState);
  TServerRequestHandler(const TServerRequestHandler&) = delete;
  TServerRequestHandler& operator=(const TServerRequestHandler&) = delete;

  // The command seam; empty (the default) answers every command with nothing.
  void SetCommandHandler(TServerCommandHandler AHandler);

  // Decrypts one request with the connection password, handles it and answers
  // the encrypted reply; empty when there is none. Never raises: a request that
  // does not decrypt (with valid padding and UTF-8) or does not parse, a request
  // while there is no connection password, and a failing command are logged and
  // answered with nothing.
  TBytes DoHandleServerRequest(const TBytes& ARequest);
  // The same for a decrypted text; answers the reply before encryption. Raises
  // for a text that is not XML and for errors of the command handler.
  std::string HandleRequestText(const std::string& AText);

 private:
  TServerCommandHandler CommandHandler();

  ILinkState& FState;
  std::mutex FLock;
  TServerCommandHandler FCommandHandler;
};

// A text for the log: an XML text with the content of every element and
// attribute whose name holds "password" (any case) or is "ssn" (an
// instructor's faculty ID) replaced by "***"; a text
// that is not XML is replaced by a note of its length.
std::string RedactSecrets(std::string_view AText);

}  // namespace kestrum
