/*
 * Parses and prints the command orders of the control socket, and carries commands over websocket
 * channels. TWsChannels keeps one channel and at most one waiting command per station, all under
 * one mutex. Open and Close change the channels; SendAndWait registers a waiter, sends, and sleeps
 * on the condition variable; Offer fills the waiter's answer from the receiving thread; Shutdown
 * wakes every wait. Each change notifies the condition variable so that the waits check their
 * conditions again.
 */
#include "tools/labsim/station_commands.h"

#include <stdexcept>

#include "tools/labsim/wire.h"

namespace kestrum::labsim {

std::optional<TCommandVia> ParseVia(std::string_view text) {
  if (text == "http") return TCommandVia::Http;
  if (text == "websocket" || text == "ws") return TCommandVia::Websocket;
  return std::nullopt;
}

std::string_view TransportText(TCommandVia via) { return via == TCommandVia::Http ? "http" : "ws"; }

TCommandOrder OrderFromJson(const nlohmann::json& request) {
  if (!request.is_object()) throw std::invalid_argument("the order is not a JSON object");
  auto text = [&](const char* key, bool required) -> std::string {
    const auto it = request.find(key);
    if (it == request.end()) {
      if (required) throw std::invalid_argument(std::string("the order has no \"") + key + "\"");
      return "";
    }
    if (!it->is_string()) throw std::invalid_argument(std::string("\"") + key + "\" is not a text");
    return it->get<std::string>();
  };
  // Unknown keys are refused before any field is read, so a misspelled key fails instead of being
  // ignored.
  for (const auto& [key, value] : request.items()) {
    if (key != "station" && key != "via" && key != "command" && key != "wait_seconds") {
      throw std::invalid_argument("unknown field \"" + key + "\" in the order");
    }
  }
  TCommandOrder order;
  order.Station = text("station", true);
  order.Command = text("command", true);
  const std::string via = text("via", false);
  // An absent or empty "via" keeps the Http default.
  if (!via.empty()) {
    const auto parsed = ParseVia(via);
    if (!parsed) throw std::invalid_argument("\"via\" is \"" + via + "\", not \"http\" or \"websocket\"");
    order.Via = *parsed;
  }
  if (const auto wait = request.find("wait_seconds"); wait != request.end()) {
    if (!wait->is_number() || wait->get<double>() <= 0 || wait->get<double>() > kMaxCommandWait.count()) {
      throw std::invalid_argument("\"wait_seconds\" must be a number above 0 and at most 600");
    }
    // Seconds become whole milliseconds by truncation: 2.5 gives 2500 ms.
    order.Wait = std::chrono::milliseconds(static_cast<long long>(wait->get<double>() * 1000));
  }
  if (order.Station.empty()) throw std::invalid_argument("\"station\" is empty");
  return order;
}

nlohmann::json OrderToJson(const TCommandOrder& order) {
  // Prints "via" in its long spelling and the wait back in seconds, so 2500 ms gives 2.5 and the
  // JSON reads back as the same order.
  return nlohmann::json{{"station", order.Station},
                        {"via", order.Via == TCommandVia::Http ? "http" : "websocket"},
                        {"command", order.Command},
                        {"wait_seconds", static_cast<double>(order.Wait.count()) / 1000}};
}

std::uint64_t TWsChannels::Open(std::string_view hostname, TWsOutlet outlet) {
  std::lock_guard lock(FLock);
  // Tokens start at 1 and only grow, so 0 is never issued and each channel, including a replacing
  // one, has its own token.
  const std::uint64_t token = FNextToken++;
  // Replacing a station's channel changes its token. A command waiting on the old channel sees
  // that channel as gone once it is woken.
  FChannels[UpperCase(hostname)] = {token, std::move(outlet)};
  FChanged.notify_all();
  return token;
}

void TWsChannels::Close(std::uint64_t token) {
  if (token == 0) return;
  std::lock_guard lock(FLock);
  // Searching by token means the stale token of a replaced channel matches nothing, and the newer
  // channel stays open.
  for (auto it = FChannels.begin(); it != FChannels.end(); ++it) {
    if (it->second.Token == token) {
      FChannels.erase(it);
      break;
    }
  }
  FChanged.notify_all();
}

TWsChannels::TResult TWsChannels::SendAndWait(std::string_view hostname, TBytes message,
                                              std::optional<std::string> id, std::chrono::milliseconds wait) {
  const std::string key = UpperCase(hostname);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::unique_lock lock(FLock);
  // This first wait keeps one command per station. It lasts until no other command is waiting
  // under that name, and a command still blocked at the deadline gets Busy.
  if (!FChanged.wait_until(lock, deadline, [&] { return FShutdown || !FWaiters.count(key); })) {
    return {TOutcome::Busy, ""};
  }
  if (FShutdown) return {TOutcome::Closed, ""};
  const auto channel = FChannels.find(key);
  if (channel == FChannels.end()) return {TOutcome::NoChannel, ""};
  TWaiter waiter{channel->second.Token, std::move(id), std::nullopt};
  // The waiter lives in this stack frame. The map holds its address only until the erase below,
  // before returning.
  FWaiters[key] = &waiter;
  // The outlet is called while the lock is held, so a concurrent Close cannot finish between the
  // channel lookup and this call.
  channel->second.Outlet(std::move(message));
  auto channelGone = [&] {
    const auto it = FChannels.find(key);
    return it == FChannels.end() || it->second.Token != waiter.Token;
  };
  // The timeout is not checked here; the outcome is worked out from the waiter's state afterwards.
  FChanged.wait_until(lock, deadline, [&] { return FShutdown || waiter.Answer || channelGone(); });
  FWaiters.erase(key);
  // Waking the others lets a command that is waiting for this station's slot go ahead.
  FChanged.notify_all();
  if (waiter.Answer) return {TOutcome::Answered, std::move(*waiter.Answer)};
  return {FShutdown || channelGone() ? TOutcome::Closed : TOutcome::NoAnswer, ""};
}

bool TWsChannels::Offer(std::string_view hostname, std::string_view id, const std::string& text) {
  std::lock_guard lock(FLock);
  const auto it = FWaiters.find(UpperCase(hostname));
  // A waiter that already has an answer refuses later documents, so the first matching answer
  // wins.
  if (it == FWaiters.end() || it->second->Answer) return false;
  TWaiter& waiter = *it->second;
  // A waiter with an id takes only that id, and one without an id takes only an answer with an
  // empty id. So an answer with id "5" fills a waiter for "5", and a waiter for "5" refuses an
  // answer with no id.
  if (waiter.Id ? *waiter.Id != id : !id.empty()) return false;
  waiter.Answer = text;
  FChanged.notify_all();
  return true;
}

void TWsChannels::Shutdown() {
  std::lock_guard lock(FLock);
  FShutdown = true;
  FChanged.notify_all();
}

}  // namespace kestrum::labsim
