/*
 * Runs posted tasks one at a time on the thread that calls Run, while Post and Synchronize feed
 * the queue from other threads under one lock. Once Quit is set and the queue has drained, the
 * queue closes for good.
 */
#include "service/host/task_queue.h"

#include <stdexcept>

namespace kestrum {

void TTaskQueue::Run(std::function<void(const std::exception&)> AOnError) {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(FLock);
      FWake.wait(lock, [this] { return FQuit || !FTasks.empty(); });
      // The queue is empty only after Quit, so every task already queued runs first, including
      // tasks posted after Quit. Closing under the same lock means no Post can add a task that
      // would never run.
      if (FTasks.empty()) {
        FClosed = true;
        return;
      }
      task = std::move(FTasks.front());
      FTasks.pop_front();
    }
    try {
      task();
    } catch (const std::exception& e) {
      if (AOnError) AOnError(e);
    }
  }
}

void TTaskQueue::Quit() {
  std::lock_guard lock(FLock);
  FQuit = true;
  FWake.notify_all();
}

bool TTaskQueue::Post(std::function<void()> ATask) {
  std::lock_guard lock(FLock);
  if (FClosed) return false;
  FTasks.push_back(std::move(ATask));
  FWake.notify_all();
  return true;
}

void TTaskQueue::Synchronize(std::function<void()> ATask) {
  auto done = std::make_shared<std::promise<void>>();
  auto result = done->get_future();
  // A task's exception is caught here and handed to the waiting caller through the promise, so
  // Run's AOnError never sees it.
  const bool queued = Post([task = std::move(ATask), done] {
    try {
      task();
      done->set_value();
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
  if (!queued) throw std::runtime_error("The main thread has ended");
  result.get();
}

}  // namespace kestrum
