/*
 * Runs one background thread per file. The thread waits the context's delete delay, using the
 * context's Wait when set and WaitUnlessStopped otherwise, and then removes the file. A stop
 * request from the destructor ends the wait, and the file is left in place.
 */
#include "service/serverlink/update_delete_thread.h"

#include <filesystem>
#include <system_error>

#include "common/logger.h"

namespace kestrum {

TDelayedDeleteThread::TDelayedDeleteThread(const TUpdateContext& AContext, std::string AFileName)
    : FContext(AContext), FFileName(std::move(AFileName)) {
  // The thread starts in the constructor body, so FContext and FFileName are already set when
  // Execute reads them.
  FThread = std::jthread([this](std::stop_token AStop) { Execute(AStop); });
}

TDelayedDeleteThread::~TDelayedDeleteThread() {
  FThread.request_stop();
  if (FThread.joinable()) FThread.join();
}

void TDelayedDeleteThread::Execute(std::stop_token AStop) {
  const bool waited = FContext.Wait ? FContext.Wait(FContext.DeleteDelay, AStop)
                                    : WaitUnlessStopped(FContext.DeleteDelay, AStop);
  if (!waited) return;
  std::error_code error;
  // symlink_status tests the path itself: a link counts as present even if its target is missing,
  // and remove deletes the link, not its target.
  if (!std::filesystem::exists(std::filesystem::symlink_status(FFileName, error))) {
    TLogger::Fine("Update " + FFileName + " not found");
    return;
  }
  TLogger::Fine("Try to delete - " + FFileName);
  // remove returns false with no error when the file has already gone. Only a real error is
  // logged.
  if (!std::filesystem::remove(FFileName, error) && error) {
    TLogger::Fine("Can not delete file, error -" + error.message());
  }
}

}  // namespace kestrum
