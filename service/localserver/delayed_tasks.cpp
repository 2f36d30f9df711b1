/*
 * Runs each delayed task on a jthread that waits on FWake for the delay, runs the task unless a
 * stop was requested, then marks itself Done under FLock. Run first joins the threads already
 * done, and refuses new tasks after Stop. Stop and Wait both move every entry out of the list;
 * Stop requests a stop on each, and the jthreads are joined when the moved list is destroyed.
 */
#include "service/localserver/delayed_tasks.h"

#include <exception>
#include <string>

#include "common/logger.h"

namespace kestrum {

TDelayedTasks::~TDelayedTasks() { Stop(); }

void TDelayedTasks::JoinFinished() {
  std::list<TTask> finished;
  {
    std::lock_guard lock(FLock);
    for (auto it = FTasks.begin(); it != FTasks.end();) {
      if (it->Done) {
        auto next = std::next(it);
        finished.splice(finished.end(), FTasks, it);
        it = next;
      } else {
        ++it;
      }
    }
  }
  // Joined when the list goes, outside the lock: a finishing task takes the lock
  // to mark itself done.
}

void TDelayedTasks::Run(std::chrono::milliseconds ADelay, std::function<void()> ATask) {
  // Called before Run takes FLock, because JoinFinished takes that lock itself.
  JoinFinished();
  std::lock_guard lock(FLock);
  if (FStopped) return;
  TTask& task = FTasks.emplace_back();
  // The jthread passes its own stop token as the first argument. The task reference stays valid
  // because list elements do not move.
  task.Thread = std::jthread([this, &task, ADelay, ATask = std::move(ATask)](std::stop_token AStop) {
    bool run = false;
    {
      std::unique_lock wait(FLock);
      // The predicate is never true, so the wait ends only when the delay passes or a stop is
      // requested. Whether the task runs then depends only on the stop request.
      run = !FWake.wait_for(wait, AStop, ADelay, [] { return false; }) && !AStop.stop_requested();
    }
    if (run) {
      try {
        ATask();
      } catch (const std::exception& e) {
        TLogger::Fine(std::string("Delayed task failed - ") + e.what());
      }
    }
    std::lock_guard done(FLock);
    task.Done = true;
  });
}

void TDelayedTasks::Wait() {
  std::list<TTask> tasks;
  {
    std::lock_guard lock(FLock);
    tasks.splice(tasks.end(), FTasks);
  }
  // Unlike Stop, Wait does not set FStopped, so Run still accepts tasks afterwards.
  for (auto& task : tasks) task.Thread.join();
}

void TDelayedTasks::Stop() {
  std::list<TTask> tasks;
  {
    std::lock_guard lock(FLock);
    FStopped = true;
    tasks.splice(tasks.end(), FTasks);
    for (auto& task : tasks) task.Thread.request_stop();
  }
  // Notified after the lock is released. The local list's jthreads are destroyed as Stop returns,
  // and each destroyed jthread requests a stop and joins.
  FWake.notify_all();
}

}  // namespace kestrum
