/*
 * ShowMessage appends an item to FQueue under FLock and wakes the one worker thread the
 * constructor starts. Execute takes the items in order, marking FBusy while one is being shown.
 * Show picks the session, through FindSession on a multi-session station and the active console
 * session otherwise. StartInSession then stores the message in the cache and launches the
 * messenger with the port and the message's id. A failure is logged and the item dropped, with no
 * retry.
 */
#include "service/control/messenger.h"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "common/logger.h"

namespace kestrum {

TMessenger::TMessenger(TMessengerContext AContext)
    : FContext(std::move(AContext)), FThread([this](std::stop_token stop) { Execute(stop); }) {}

TMessenger::~TMessenger() {
  // The member jthread joins when it is destroyed, which comes first among the members.
  FThread.request_stop();
  FChanged.notify_all();
}

void TMessenger::ShowMessage(const std::string& AMessage, const std::string& ATitle, std::int64_t ASessionId,
                             const std::string& AHostname) {
  TLogger::Info(fmt::format("Message will be shown \"{}\" with title \"{}\"", AMessage, ATitle));
  // Only a named target is logged: a positive session id or a host name.
  if (!AHostname.empty() || ASessionId > 0) {
    TLogger::Info(fmt::format("Show message for hostname {} and session id {}", AHostname, ASessionId));
  }
  {
    std::lock_guard lock(FLock);
    FQueue.push_back(TItem{AMessage, ATitle, AHostname, ASessionId});
  }
  FChanged.notify_all();
}

void TMessenger::WaitIdle() {
  std::unique_lock lock(FLock);
  // The stop token lets this wait return once the worker has been told to stop, instead of
  // hanging.
  FChanged.wait(lock, FThread.get_stop_token(), [this] { return FQueue.empty() && !FBusy; });
}

void TMessenger::Execute(std::stop_token AStop) {
  while (true) {
    TItem item;
    {
      std::unique_lock lock(FLock);
      // The wait gives false only when a stop is requested with the queue empty, so items still
      // queued at a stop are shown before the worker ends.
      if (!FChanged.wait(lock, AStop, [this] { return !FQueue.empty(); })) return;
      item = std::move(FQueue.front());
      FQueue.pop_front();
      // FBusy covers the time between the pop and the end of Show, so WaitIdle cannot return while
      // an item is being shown.
      FBusy = true;
    }
    try {
      Show(item);
    } catch (const std::exception& e) {
      TLogger::Warning(std::string("Messenger failed ") + e.what());
    }
    {
      std::lock_guard lock(FLock);
      FBusy = false;
    }
    FChanged.notify_all();
  }
}

void TMessenger::Show(const TItem& AItem) {
  if (FContext.MultiSession) {
    TLogger::Info("Show Message for multisession");
    const std::optional<std::uint32_t> session =
        FContext.FindSession ? FContext.FindSession(AItem.FSessionId, AItem.FHostname) : std::nullopt;
    if (!session) {
      TLogger::Info("Messenger: user session not found for hostname - " + AItem.FHostname);
      return;
    }
    StartInSession(*session, AItem);
    return;
  }
  // A station without a message box of the terminal services: the messenger
  // program shows the message in the console session.
  TLogger::Info("Show Message in win 8/8.1");
  // An empty ActiveSessionId is taken as -1, meaning no session.
  const std::int64_t active = FContext.ActiveSessionId ? FContext.ActiveSessionId() : -1;
  if (active < 0) {
    TLogger::Info("No interactive user, can not show message");
    return;
  }
  StartInSession(static_cast<std::uint32_t>(active), AItem);
}

void TMessenger::StartInSession(std::uint32_t ASessionId, const TItem& AItem) {
  if (FContext.Cache == nullptr || !FContext.StartMessenger) return;
  const TMessageTicket ticket = FContext.Cache->AddMessage(AItem.FTitle, AItem.FMessage);
  // 8087 is used when ListenerPort is empty.
  const int port = FContext.ListenerPort ? FContext.ListenerPort() : 8087;
  // The arguments are the port, then the id, for example {"8087", "42"}; if the launch fails, the
  // message stays in the cache until it expires.
  if (!FContext.StartMessenger(ASessionId, {std::to_string(port), std::to_string(ticket.Id)}, ticket.Secret)) {
    TLogger::Warning(fmt::format("Messenger: can not start the messenger in session {}", ASessionId));
  }
}

}  // namespace kestrum
