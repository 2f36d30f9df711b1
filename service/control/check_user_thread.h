#pragma once
// The user check of one logon: asks the lab server whether the user may work
// at this screen, until it has an answer or is told to stop, and then passes
// the user or has the session logged off with the server's message.
//
// A check runs on a thread of its own that ends by itself (the object lives
// as long as the thread or its holders need it). Once Terminate has returned,
// the check acts on nothing any more: a check whose session logged off meanwhile
// never touches the session that took its place.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/communication.h"
#include "service/control/check_user_result.h"
#include "service/control/locker.h"

namespace kestrum {

struct TCheckUserContext {
  // The settings' "bypass_accounts" as the check starts.
  std::string BypassAccounts;
  // Sends the request to the lab server's check-user address.
  std::function<TRequestAnswer(const std::string& ARequest)> Send;
  // Waits ADelay or until woken by Terminate; empty: a real wait. Tests count
  // the pauses here.
  std::function<void(std::chrono::milliseconds ADelay)> Wait;
  // The outcomes (each called at most once per check, never after Terminate):
  // the user may work (report, wake the ping loop, tell the screen).
  std::function<void()> Pass;
  // The server's answer allowed the user: its session limit and message.
  std::function<void(const TCheckUserResult& AResult)> Allowed;
  // The server refused the user: show the message, log the session off.
  std::function<void(const std::string& AMessage)> Refused;
};

class TCheckUserThread final : public ICheckUserThread, public std::enable_shared_from_this<TCheckUserThread> {
 public:
  // The text of a check that could not reach the server.
  static constexpr const char* kCanNotConnect = "Can not connect to Kestrum server. Please try again later.";
  // Pauses after failed requests: 1 s after each of the first 11, then 5 s.
  static constexpr int kShortRetries = 11;
  static constexpr std::chrono::milliseconds kShortPause{1000};
  static constexpr std::chrono::milliseconds kLongPause{5000};

  static std::shared_ptr<TCheckUserThread> Create(std::string AUsername, std::string AHostname, bool AIsAdmin,
                                                  std::string ADomain, TCheckUserContext AContext);
  ~TCheckUserThread() override;

  // Runs the check on its own thread.
  void Start();
  // Tells the check to stop and wakes its pause; an outcome already running
  // finishes first. Never waits for a request to the server.
  void Terminate() override;
  bool Terminated() const;
  // The check once, on the caller's thread: the refusal text, empty when the
  // user may stay. The user is not passed (the caller records the login).
  std::string SynchronousCheck();
  // Until the thread has ended (tests).
  bool WaitFinished(std::chrono::milliseconds ATimeout);

  const std::string& Username() const { return FUsername; }
  const std::string& Hostname() const { return FHostname; }

 private:
  TCheckUserThread(std::string AUsername, std::string AHostname, bool AIsAdmin, std::string ADomain,
                   TCheckUserContext AContext);
  void Execute();
  void Pause(std::chrono::milliseconds ADelay);
  // Runs AOutcome unless told to stop; false when it did not run.
  bool Act(const std::function<void()>& AOutcome);
  // The answer of an accepted check: the session limit, the message, and for an
  // allowed user APass. False when the answer was not readable.
  bool Answered(const std::string& AText, bool APass, std::string& ARefusal);

  const std::string FUsername;
  const std::string FHostname;
  const bool FIsAdmin;
  const std::string FDomain;
  const TCheckUserContext FContext;

  mutable std::mutex FLock;
  std::condition_variable FWake;
  bool FTerminated = false;
  bool FFinished = false;
  // Held while an outcome runs, so that Terminate returns only after it.
  std::mutex FActLock;
};

}  // namespace kestrum
