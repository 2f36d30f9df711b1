#pragma once
// Plain messages to the user of a session (a stopped application, a refused
// user, a server message): the message waits in the cache and the messenger
// program is started in the session to fetch and show it, with the message's
// id on its command line and the secret its fetch must present out of sight. ShowMessage never
// blocks its caller: one worker thread carries the messages out in order.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service/control/message_cache.h"

namespace kestrum {

struct TMessengerContext {
  TMessageCache* Cache = nullptr;
  bool MultiSession = false;
  // Multi-session: the session addressed by id (when positive) or else by host
  // name; nothing when there is no such session.
  std::function<std::optional<std::uint32_t>(std::int64_t SessionId, const std::string& Hostname)> FindSession;
  // The active console session; -1 when there is none.
  std::function<std::int64_t()> ActiveSessionId;
  std::function<int()> ListenerPort;
  // Starts the messenger program in the session with these arguments, handing
  // it the launch's secret out of sight (see noticelink::HandOver).
  std::function<bool(std::uint32_t SessionId, const std::vector<std::string>& Arguments, const TBytes& Secret)>
      StartMessenger;
};

class TMessenger {
 public:
  explicit TMessenger(TMessengerContext AContext);
  ~TMessenger();
  TMessenger(const TMessenger&) = delete;
  TMessenger& operator=(const TMessenger&) = delete;

  void ShowMessage(const std::string& AMessage, const std::string& ATitle, std::int64_t ASessionId,
                   const std::string& AHostname);
  // Waits until every message handed over so far has been carried out (tests).
  void WaitIdle();

 private:
  struct TItem {
    std::string FMessage;
    std::string FTitle;
    std::string FHostname;
    std::int64_t FSessionId = -1;
  };
  void Execute(std::stop_token AStop);
  void Show(const TItem& AItem);
  void StartInSession(std::uint32_t ASessionId, const TItem& AItem);

  TMessengerContext FContext;
  std::mutex FLock;
  std::condition_variable_any FChanged;
  std::deque<TItem> FQueue;
  bool FBusy = false;
  std::jthread FThread;  // last: stopped and joined first
};

}  // namespace kestrum
