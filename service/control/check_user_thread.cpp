/*
 * Runs one user check. Execute sends the request through the context until an answer is read or
 * Terminate is called, and Answered turns an answer into the Pass/Allowed or Refused outcome.
 * FLock and FWake guard the terminated and finished flags and wake pauses. FActLock orders
 * outcomes against Terminate, so no outcome runs once Terminate has returned. SynchronousCheck
 * makes one attempt on the caller's thread instead.
 */
#include "service/control/check_user_thread.h"

#include <fmt/format.h>

#include <thread>
#include <utility>

#include "common/logger.h"

namespace kestrum {

std::shared_ptr<TCheckUserThread> TCheckUserThread::Create(std::string AUsername, std::string AHostname,
                                                           bool AIsAdmin, std::string ADomain,
                                                           TCheckUserContext AContext) {
  // The constructor is private because Start calls shared_from_this, which needs the object to be
  // owned by a shared_ptr.
  return std::shared_ptr<TCheckUserThread>(new TCheckUserThread(std::move(AUsername), std::move(AHostname), AIsAdmin,
                                                                std::move(ADomain), std::move(AContext)));
}

TCheckUserThread::TCheckUserThread(std::string AUsername, std::string AHostname, bool AIsAdmin, std::string ADomain,
                                   TCheckUserContext AContext)
    : FUsername(std::move(AUsername)),
      FHostname(std::move(AHostname)),
      FIsAdmin(AIsAdmin),
      FDomain(std::move(ADomain)),
      FContext(std::move(AContext)) {}

TCheckUserThread::~TCheckUserThread() = default;

void TCheckUserThread::Start() {
  // The thread holds the object until it ends; nobody joins it, so that a
  // request the server is slow to answer never holds up a logoff or a stop.
  std::thread([self = shared_from_this()] {
    self->Execute();
    // Finished is set, and waiters are woken, however Execute returned.
    std::lock_guard lock(self->FLock);
    self->FFinished = true;
    self->FWake.notify_all();
  }).detach();
}

void TCheckUserThread::Terminate() {
  {
    std::lock_guard lock(FLock);
    FTerminated = true;
  }
  // The notify comes after the lock is released, so a woken Pause can take FLock at once.
  FWake.notify_all();
  // An outcome already running ends before this returns; after that none starts.
  std::lock_guard acting(FActLock);
}

bool TCheckUserThread::Terminated() const {
  std::lock_guard lock(FLock);
  return FTerminated;
}

bool TCheckUserThread::WaitFinished(std::chrono::milliseconds ATimeout) {
  std::unique_lock lock(FLock);
  // False when the timeout passes first; the predicate guards against spurious wakeups.
  return FWake.wait_for(lock, ATimeout, [this] { return FFinished; });
}

void TCheckUserThread::Pause(std::chrono::milliseconds ADelay) {
  // With an injected wait, the condition variable is not used for this pause.
  if (FContext.Wait) {
    FContext.Wait(ADelay);
    return;
  }
  std::unique_lock lock(FLock);
  FWake.wait_for(lock, ADelay, [this] { return FTerminated; });
}

bool TCheckUserThread::Act(const std::function<void()>& AOutcome) {
  // Because FActLock is taken before the flag is checked, a Terminate that sets the flag meanwhile
  // blocks on FActLock until this outcome is done.
  std::lock_guard acting(FActLock);
  if (Terminated()) return false;
  if (AOutcome) AOutcome();
  return true;
}

bool TCheckUserThread::Answered(const std::string& AText, bool APass, std::string& ARefusal) {
  TLogger::Fine("Check user result " + AText);
  TCheckUserResult result;
  // An unreadable answer returns false, so Execute counts a failure and retries. ARefusal keeps
  // whatever the caller put there.
  try {
    result = TCheckUserResult::Parse(AText);
  } catch (const std::exception& e) {
    TLogger::Warning(std::string("Check user error ") + e.what());
    return false;
  }
  TLogger::Fine(result.ToString());
  // The refusal is cleared even when Act does not run. Pass runs only when APass is set, which
  // SynchronousCheck does not do.
  if (result.FCanLogin) {
    ARefusal.clear();
    Act([&] {
      if (APass && FContext.Pass) FContext.Pass();
      if (FContext.Allowed) FContext.Allowed(result);
    });
  } else {
    ARefusal = result.FAlertMessage;
    Act([&] {
      if (FContext.Refused) FContext.Refused(result.FAlertMessage);
    });
  }
  return true;
}

void TCheckUserThread::Execute() {
  // A bypass account passes without contacting the server; Act still declines if Terminate came
  // first.
  if (IsBypassAccount(FContext.BypassAccounts, FUsername)) {
    TLogger::Fine("Found bypass account, will no network request");
    Act(FContext.Pass);
    return;
  }
  const std::string request = CheckUserRequest(FUsername, FDomain, FIsAdmin, FHostname);
  TLogger::Fine("Check user xml - " + request);
  int failures = 0;
  while (!Terminated()) {
    // An empty Send gives a default-constructed answer, which is handled like any other.
    const TRequestAnswer answer = FContext.Send ? FContext.Send(request) : TRequestAnswer{};
    // Checked again after the request, so a Terminate during a slow request ends the loop without
    // acting on its answer.
    if (Terminated()) return;
    std::string refusal;
    if (answer.Result == rrOk) {
      if (Answered(answer.Text, true, refusal)) return;
    } else {
      TLogger::Fine(std::string("Check user error ") + RequestResultName(answer.Result));
    }
    // Failures 1 to 11 pause 1 s each, and the 12th and later 5 s, so the first 11 retries take
    // about 11 s.
    ++failures;
    Pause(failures <= kShortRetries ? kShortPause : kLongPause);
  }
}

std::string TCheckUserThread::SynchronousCheck() {
  if (IsBypassAccount(FContext.BypassAccounts, FUsername)) {
    TLogger::Fine("Found bypass account, will no network request");
    return {};
  }
  const std::string request = CheckUserRequest(FUsername, FDomain, FIsAdmin, FHostname);
  TLogger::Fine("Check user xml - " + request);
  const TRequestAnswer answer = FContext.Send ? FContext.Send(request) : TRequestAnswer{};
  // A failed request or an unreadable answer returns this text. Answered replaces it with empty
  // text for an allowed user, or with the server's message for a refused one.
  std::string refusal = kCanNotConnect;
  if (answer.Result != rrOk) {
    TLogger::Fine(std::string("Check user error ") + RequestResultName(answer.Result));
  } else {
    Answered(answer.Text, false, refusal);
  }
  return refusal;
}

}  // namespace kestrum
