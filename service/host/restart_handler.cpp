/*
 * Runs the restart helper from the handler's own thread, never from the logging call. Notify
 * raises a pending count under FLock and wakes that thread. Run takes one request at a time and
 * calls StartHelper outside the lock. The destructor unregisters first, then stops and joins the
 * thread.
 */
#include "service/host/restart_handler.h"

#include <filesystem>
#include <system_error>

#include "platform/folders.h"
#include "platform/platform.h"

namespace kestrum {

TRestartLoggerHandler::TRestartLoggerHandler(int ALevel, std::string AHelper, std::string AServiceName,
                                             TLauncher ALauncher)
    : TLoggerHandler(ALevel),
      FHelper(std::move(AHelper)),
      FServiceName(std::move(AServiceName)),
      FLauncher(std::move(ALauncher)) {
  // An empty launcher falls back to the platform's process start, so a caller passes one only to
  // replace it.
  if (!FLauncher) {
    FLauncher = [](const platform::TLaunchRequest& ARequest) { platform::Current().Processes().Launch(ARequest); };
  }
  // The thread starts last, once every member that Run and StartHelper read is set.
  FThread = std::jthread([this](std::stop_token AStop) { Run(AStop); });
}

TRestartLoggerHandler::~TRestartLoggerHandler() {
  // No message reaches this object once its members start to go.
  TLogger::UnregisterHandler(this);
  // The stop request also ends the wait in Run, because condition_variable_any's wait takes the
  // stop token.
  FThread.request_stop();
  if (FThread.joinable()) FThread.join();
}

std::string TRestartLoggerHandler::DefaultHelper() { return platform::Folders::ProgramFolder() + kHelperName; }

void TRestartLoggerHandler::Notify(const std::string& /*AMessage*/) {
  {
    std::lock_guard lock(FLock);
    ++FPending;
  }
  FWake.notify_one();
}

void TRestartLoggerHandler::Run(std::stop_token AStop) {
  while (true) {
    {
      std::unique_lock lock(FLock);
      // With stop requested but requests still pending, the predicate holds and the wait returns
      // true, so those requests are still served first.
      if (!FWake.wait(lock, AStop, [this] { return FPending > 0; })) return;
      --FPending;
    }
    // Three messages before the thread wakes leave FPending at 3, which gives three launches.
    StartHelper();
  }
}

void TRestartLoggerHandler::StartHelper() {
  std::error_code ec;
  // The error_code overload turns a failing file check into "missing" instead of an exception.
  if (!std::filesystem::is_regular_file(FHelper, ec)) {
    // Without the helper the service keeps running; the request itself is in the logs.
    if (!FMissingSaid) TLogger::Warning("The restart helper " + FHelper + " is missing: the service cannot restart itself");
    FMissingSaid = true;
    return;
  }
  platform::TLaunchRequest request;
  request.Program = FHelper;
  request.Arguments = {FServiceName};
  try {
    FLauncher(request);
    TLogger::Info("Restart requested through " + FHelper);
  } catch (const std::exception& e) {
    // The failure is logged as a warning and the loop goes on to the next request.
    TLogger::Warning("The restart helper could not be started - " + std::string(e.what()));
  }
}

}  // namespace kestrum
