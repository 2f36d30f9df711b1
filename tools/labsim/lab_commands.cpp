// Commands from labsim to a registered station, over HTTP to its command port or
// over its websocket channel, each written to the log with the decrypted answer.
#include <fmt/format.h>

#include "common/crypto.h"
#include "tools/labsim/command_answer.h"
#include "tools/labsim/control_state.h"
#include "tools/labsim/lab_protocol.h"

namespace kestrum::labsim {

// Registers the station's open websocket; the returned token is what WebsocketGone needs to close
// it.
std::uint64_t TLabProtocol::WebsocketOpened(std::string_view hostname, TWsOutlet outlet) {
  return FChannels.Open(hostname, std::move(outlet));
}

void TLabProtocol::WebsocketGone(std::uint64_t token) { FChannels.Close(token); }

void TLabProtocol::StopCommands() { FChannels.Shutdown(); }

// Writes exactly one log entry per command and returns it: every failure goes through fail, which
// writes and returns, and success writes at the end.
TLogEntry TLabProtocol::SendCommand(const TCommandOrder& order, const THttpPoster& post) {
  TLogEntry entry;
  entry["kind"] = "command";
  entry["station"] = order.Station;
  entry["transport"] = TransportText(order.Via);
  // The command is logged with its connection passwords masked.
  entry["request"] = RedactSecrets(order.Command);
  auto fail = [&](const std::string& error) {
    entry["error"] = error;
    FLog.Write(entry);
    return entry;
  };
  std::string problem;
  const auto header = ReadCommandHeader(order.Command, &problem);
  if (!header) return fail("the command is " + problem);
  entry["name"] = header->Name;
  if (header->HasId) entry["id"] = header->Id;

  std::optional<TLabStation> station;
  {
    // The station is copied out under FLock, so the possibly long send runs without holding the
    // book's lock.
    std::lock_guard lock(FLock);
    if (const TLabStation* known = FBook.Find(order.Station)) station = *known;
  }
  if (!station) return fail("unknown station: not registered");
  const TBytes& password = station->ConnectionPassword;
  // The key is the connection password from the station's registration; it also decrypts the HTTP
  // answer.
  const TBytes message = EncryptText(order.Command, password);

  std::string answer;
  if (order.Via == TCommandVia::Http) {
    entry["port"] = station->GuardPort;
    // A port outside 1..65535, such as 0 when none was named, fails before any connection is
    // tried.
    if (station->GuardPort <= 0 || station->GuardPort > 65535) return fail("the station named no command port");
    const THttpReply reply = post(station->GuardPort, BytesToString(message), order.Wait);
    if (!reply.Reached) {
      return fail(fmt::format("cannot reach the command port 127.0.0.1:{}: {}", station->GuardPort, reply.Error));
    }
    entry["status"] = reply.Status;
    if (reply.Status != 200) return fail(fmt::format("the command port answered HTTP status {}", reply.Status));
    if (!reply.Body.empty()) {
      const auto text = DecryptText(ToBytes(reply.Body), password);
      if (!text) return fail(fmt::format("the answer ({} bytes) does not decrypt", reply.Body.size()));
      answer = *text;
    }
  } else {
    std::optional<std::string> id;
    // The command's id, when it has one, lets the channel match the answer to this command.
    if (header->HasId) id = header->Id;
    const auto result = FChannels.SendAndWait(order.Station, message, id, order.Wait);
    switch (result.Outcome) {
      case TWsChannels::TOutcome::Answered:
        answer = result.Answer;
        break;
      // No answer within the wait is logged as answer code "none", not as a failure.
      case TWsChannels::TOutcome::NoAnswer:
        entry["answer_code"] = "none";
        break;
      case TWsChannels::TOutcome::NoChannel:
        return fail("no websocket channel of the station is open");
      case TWsChannels::TOutcome::Busy:
        return fail("another command still waits for the station's answer on the websocket");
      case TWsChannels::TOutcome::Closed:
        return fail("the websocket channel closed before an answer came");
    }
  }
  // An answer that came but is empty is marked "empty", which keeps it apart from "none".
  if (answer.empty() && !entry.contains("answer_code")) entry["answer_code"] = "empty";
  entry["answer"] = answer;
  FLog.Write(entry);
  return entry;
}

}  // namespace kestrum::labsim
