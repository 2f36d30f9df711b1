/*
 * Starts, stops and queries local services by name through the current platform's service control,
 * and turns every exception into false, an empty result or state 1. A start or stop first sends
 * the request to the service manager. It then polls the status with WaitWhile until the service
 * leaves its pending state, the total sleep reaches kMaxWaitMs, a query fails or the check point
 * goes backwards. The reason overloads turn the last state into a sentence. Sleeps go through a
 * replaceable function held in a locked global, so tests can run the waits without real time.
 */
#include "common/service_utils.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include "platform/platform.h"

namespace kestrum {

namespace {

using platform::TServiceState;

// Guards only the gSleep variable; the sleep itself runs outside this lock.
std::mutex gSleepLock;
std::function<void(int)> gSleep;

// Copies the function under the lock and calls the copy after the lock is released. A
// SetSleepFunction on another thread therefore neither waits for a running sleep nor replaces the
// function while it runs. An empty function means a real sleep of ms milliseconds.
void Sleep(int ms) {
  std::function<void(int)> sleep;
  {
    std::lock_guard lock(gSleepLock);
    sleep = gSleep;
  }
  if (sleep) {
    sleep(ms);
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
}

platform::IServiceControl& Control() { return platform::Current().ServiceControl(); }

// Polls while the service stays in `pending`; stops early when a query fails or the
// check point goes backwards. Answers the last state seen.
std::optional<TServiceState> WaitWhile(std::string_view name, TServiceState pending, bool whileNot,
                                       int (*pause)(unsigned)) {
  auto status = Control().QueryStatus(name);
  // Only the sleeps count toward kMaxWaitMs, not the time the queries take. With a hint of 0 every
  // pause is 200 ms, so at most 300 sleeps fit in 60000 ms; with a hint of 5000 each pause is 2000
  // ms, giving 30 sleeps.
  int waited = 0;
  // whileNot reverses the test. The start waits while the state equals StartPending, and the stop
  // waits while the state is anything but Stopped, so a stop that never takes effect runs until
  // the limit.
  while (status && (whileNot ? status->State != pending : status->State == pending) &&
         waited < TServiceUtils::kMaxWaitMs) {
    const auto previousCheckPoint = status->CheckPoint;
    const int ms = pause(status->WaitHintMs);
    Sleep(ms);
    waited += ms;
    const auto next = Control().QueryStatus(name);
    // A failed later query keeps the previous status, so the answer is the last state seen rather
    // than nullopt.
    if (!next) break;
    status = next;
    if (status->CheckPoint < previousCheckPoint) break;
  }
  if (!status) return std::nullopt;
  return status->State;
}

// The states not listed, paused and pausing, fall to the default sentence.
std::string StateReason(std::optional<TServiceState> state) {
  if (!state) return "The state of the service cannot be determined.";
  switch (*state) {
    case TServiceState::Stopped: return "The service is stopped.";
    case TServiceState::StartPending: return "The service is still starting.";
    case TServiceState::StopPending: return "The service is still stopping.";
    case TServiceState::Running: return "The service is running.";
    default: return "The service is paused or pausing.";
  }
}

}  // namespace

void TServiceUtils::SetSleepFunction(std::function<void(int)> sleep) {
  std::lock_guard lock(gSleepLock);
  gSleep = std::move(sleep);
}

int TServiceUtils::StartPollPause(unsigned waitHintMs) {
  // A hint of 0 would spin; 200 ms is the same floor the stop wait uses.
  return static_cast<int>(std::clamp<unsigned>(waitHintMs, 200, 2000));
}

int TServiceUtils::StopPollPause(unsigned waitHintMs) {
  return static_cast<int>(std::clamp<unsigned>(waitHintMs, 200, 2000));
}

bool TServiceUtils::IsServiceInstalled(std::string_view sServiceName, std::string_view) {
  try {
    return Control().IsInstalled(sServiceName);
  } catch (const std::exception&) {
    return false;
  }
}

int TServiceUtils::ServiceGetStatus(std::string_view sServiceName, std::string_view) {
  try {
    const auto status = Control().QueryStatus(sServiceName);
    return status ? static_cast<int>(status->State) : 1;
  } catch (const std::exception&) {
    return 1;
  }
}

std::string TServiceUtils::ServiceGetExecutable(std::string_view sServiceName, std::string_view) {
  try {
    return Control().GetExecutable(sServiceName);
  } catch (const std::exception&) {
    return {};
  }
}

// Calls the reason overload, because a std::string lvalue binds to std::string& ahead of a
// conversion to string_view, and then drops the reason; the machine argument is ignored.
bool TServiceUtils::ServiceStart(std::string_view aServiceName, std::string_view) {
  std::string reason;
  return ServiceStart(aServiceName, reason);
}

bool TServiceUtils::ServiceStop(std::string_view aServiceName, std::string_view) {
  std::string reason;
  return ServiceStop(aServiceName, reason);
}

bool TServiceUtils::ServiceStart(std::string_view aServiceName, std::string& AReason) {
  try {
    const auto request = Control().RequestStart(aServiceName);
    if (!request) {
      AReason = request.Error;
      return false;
    }
    // Waits only while the state is StartPending, so a service that drops straight back to stopped
    // ends the wait at once and fails with that state's reason.
    const auto last = WaitWhile(aServiceName, TServiceState::StartPending, false, &StartPollPause);
    if (last == TServiceState::Running) return true;
    AReason = StateReason(last);
  } catch (const std::exception& error) {
    AReason = error.what();
  }
  return false;
}

bool TServiceUtils::ServiceStop(std::string_view aServiceName, std::string& AReason) {
  try {
    const auto request = Control().RequestStop(aServiceName);
    if (!request) {
      AReason = request.Error;
      return false;
    }
    const auto last = WaitWhile(aServiceName, TServiceState::Stopped, true, &StopPollPause);
    if (last == TServiceState::Stopped) return true;
    AReason = StateReason(last);
  } catch (const std::exception& error) {
    AReason = error.what();
  }
  return false;
}

}  // namespace kestrum
