#pragma once
// A thread's queue of tasks: the service's main thread runs every synchronised
// call through one of these.
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>

namespace kestrum {

class TTaskQueue {
 public:
  // Runs tasks on the calling thread until Quit; answers when it has. An error
  // escaping a posted task goes to AOnError and the loop goes on.
  void Run(std::function<void(const std::exception&)> AOnError = {});
  // Ends Run once the tasks queued before have run.
  void Quit();
  // Queues a task and returns at once; false when Run has ended for good, so the
  // task will never run.
  bool Post(std::function<void()> ATask);
  // Queues a task and waits for it; its exception is raised here, and a queue
  // that has ended raises std::runtime_error. Must not be called from the
  // queue's own thread.
  void Synchronize(std::function<void()> ATask);

 private:
  std::mutex FLock;
  std::condition_variable FWake;
  std::deque<std::function<void()>> FTasks;
  bool FQuit = false;
  bool FClosed = false;
};

}  // namespace kestrum
