#pragma once
// Message logout: the user of a session is shown a message and logged off
// shortly after (a server command, a user the lab server refuses). One manager
// per screen: the console's, and on a multi-session station one per session.
//
// A manager is armed at each login of its screen and disarmed at each logout; a
// request while it is not armed (one already running, or nobody logged in since
// the last logout) is only logged. The session is taken when the message logout
// starts and only that session is ever logged off: a user who logs in during
// the pause is not touched, and a message logout whose session logs out during
// the pause ends without acting.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "common/stoppable_wait.h"

namespace kestrum {

struct TMessageLogoutContext {
  // The screen's session as a message logout starts: the multi-session entry's
  // own session, or the console's active one; nothing when nobody is there.
  std::function<std::optional<std::uint32_t>()> CurrentSession;
  // Shows the message to the session's user (its UI module's "send_message");
  // false when it could not reach the user. A message the user's lock screen
  // could not take yet (it is still starting, as at a logon) is offered again
  // every kShowRetry until it is shown or the pause is over.
  std::function<bool(const std::string& AMessage, std::uint32_t ASessionId, const std::string& AHostname)>
      ShowMessage;
  // Logs the session off; false when it could not.
  std::function<bool(std::uint32_t ASessionId)> LogoffSession;
  // The pause between the message and the logoff.
  std::chrono::milliseconds Delay{10000};
  // Waits ADelay unless AStop is requested first; true when the time has passed.
  // Empty: a real wait (tests put a clock of their own here).
  TStoppableWait Wait;
};

class TMessageLogoutManager {
 public:
  static constexpr const char* kTitle = "Kestrum System";
  static constexpr std::chrono::milliseconds kShowRetry{500};

  // A new manager is armed: a message logout may start.
  explicit TMessageLogoutManager(TMessageLogoutContext AContext, std::string AHostname = {});
  ~TMessageLogoutManager();
  TMessageLogoutManager(const TMessageLogoutManager&) = delete;
  TMessageLogoutManager& operator=(const TMessageLogoutManager&) = delete;

  // Starts a message logout of the screen's session when armed and disarms;
  // logs "Overlapping message logout!" otherwise. True when one started.
  bool DoMessageLogout(const std::string& AMessage);
  // A user logged in: armed again.
  void Login();
  // The session's user logged out: disarmed, and a message logout waiting to
  // log that session off ends without acting.
  void Logout(std::uint32_t ASessionId);
  bool Armed() const;
  // Wakes every running message logout, which ends without acting, and joins
  // them.
  void Stop();
  // Waits until no message logout runs (tests).
  void WaitIdle();

 private:
  struct TJob {
    std::uint32_t SessionId = 0;
    bool Done = false;
    std::jthread Thread;
  };
  void Run(TJob& AJob, const std::string& AMessage, std::stop_token AStop);
  // Takes the ended jobs out of the list (joined by the caller, outside the lock).
  std::list<TJob> TakeDone();

  const TMessageLogoutContext FContext;
  const std::string FHostname;
  mutable std::mutex FLock;
  std::condition_variable FChanged;
  bool FFlag = true;
  std::list<TJob> FJobs;
};

}  // namespace kestrum
