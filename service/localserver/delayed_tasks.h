#pragma once
// Short-lived threads that run one task after a pause: the UI module's request
// is answered first, and what the task sends the UI module in reply arrives
// after the UI module has its answer.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace kestrum {

class TDelayedTasks {
 public:
  TDelayedTasks() = default;
  // Stops and joins every task still waiting or running.
  ~TDelayedTasks();
  TDelayedTasks(const TDelayedTasks&) = delete;
  TDelayedTasks& operator=(const TDelayedTasks&) = delete;

  // Runs the task on a thread of its own after the delay; a task whose pause is
  // cut short by Stop does not run. Nothing runs after Stop.
  void Run(std::chrono::milliseconds ADelay, std::function<void()> ATask);
  // Wakes every waiting task (which then does not run) and joins them all.
  void Stop();
  // Joins every task; for tests.
  void Wait();

 private:
  struct TTask {
    std::jthread Thread;
    bool Done = false;
  };
  void JoinFinished();

  std::mutex FLock;
  std::condition_variable_any FWake;
  std::list<TTask> FTasks;
  bool FStopped = false;
};

}  // namespace kestrum
