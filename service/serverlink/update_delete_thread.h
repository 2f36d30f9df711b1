#pragma once
// Removes an installer some time after the start-up check found its outcome
// (the installer may still be finishing when the service starts again).
#include <stop_token>
#include <string>
#include <thread>

#include "service/serverlink/update_context.h"

namespace kestrum {

class TDelayedDeleteThread {
 public:
  // Starts at once; waits the context's delete delay, then deletes the file.
  TDelayedDeleteThread(const TUpdateContext& AContext, std::string AFileName);
  // A stop ends the wait; the file stays (the acknowledged event removes it).
  ~TDelayedDeleteThread();
  TDelayedDeleteThread(const TDelayedDeleteThread&) = delete;
  TDelayedDeleteThread& operator=(const TDelayedDeleteThread&) = delete;

 private:
  void Execute(std::stop_token AStop);

  const TUpdateContext& FContext;
  const std::string FFileName;
  std::jthread FThread;
};

}  // namespace kestrum
