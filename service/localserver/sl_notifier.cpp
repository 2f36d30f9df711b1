#include "service/localserver/sl_notifier.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "common/logger.h"
#include "common/stoppable_wait.h"
#include "platform/platform.h"

namespace kestrum {

TSLNotifier::TSLNotifier(std::int64_t ASessionLength, int ADelay, std::uint32_t ASessionId, std::string AProgram)
    : FSessionLength(ASessionLength),
      FDelay(ADelay),
      FSessionId(ASessionId),
      FProgram(std::move(AProgram)),
      FThread([this](std::stop_token stop) { Execute(stop); }) {}

TSLNotifier::~TSLNotifier() {
  FThread.request_stop();
  if (FThread.joinable()) FThread.join();
  // FPipe goes with the object: the program sees the hang-up and closes.
}

int TSLNotifier::Pid() const {
  std::lock_guard lock(FLock);
  return FPid;
}

bool TSLNotifier::WaitStarted(std::chrono::milliseconds ATimeout) const {
  std::unique_lock lock(FLock);
  return FChanged.wait_for(lock, ATimeout, [this] { return FDone; });
}

void TSLNotifier::Execute(std::stop_token AStop) {
  int pid = 0;
  if (FDelay <= 0 ? !AStop.stop_requested() : WaitUnlessStopped(std::chrono::seconds(FDelay), AStop)) {
    try {
      auto pipe = std::make_unique<platform::THangUpPipe>();
      platform::TLaunchRequest request;
      request.Program = FProgram;
      request.Arguments = {std::to_string(FSessionLength - std::max(FDelay, 0))};
      request.SessionId = FSessionId;
      request.NeedsDisplay = true;
      request.ListeningSocket = pipe->ReadingEnd();
      pid = platform::Current().Processes().Launch(request);
      pipe->CloseReadingEnd();
      FPipe = std::move(pipe);
      TLogger::Finest(fmt::format("Start SL notifier: all right (pid {}, session {})", pid, FSessionId));
    } catch (const std::exception& e) {
      TLogger::Warning(std::string("Start SL notifier: can not start process ") + e.what());
    }
  }
  {
    std::lock_guard lock(FLock);
    FPid = pid;
    FDone = true;
  }
  FChanged.notify_all();
}

}  // namespace kestrum
