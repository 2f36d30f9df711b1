/*
 * Moves work between threads and the Qt GUI thread. Run posts a queued lambda to the application
 * object and blocks on a shared TCall until the lambda has finished, rethrowing its exception.
 * RunOffGui does the reverse: it runs work on a new thread while a nested event loop keeps the GUI
 * thread serving events. A process-wide shutdown flag makes waiting callers and new calls give up.
 */
#include "uimodule/gui_thread.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace kestrum {

namespace {

// Set by Shutdown and never cleared.
std::atomic<bool> gShutdown{false};

// One hand-over to the GUI thread. The effect starts only while its caller still
// waits; once started, the caller waits for its end, so nothing it refers to on
// the caller's side goes away while it runs.
struct TCall {
  std::mutex Lock;
  std::condition_variable Changed;
  bool Started = false;
  bool Done = false;
  bool Cancelled = false;
  std::exception_ptr Error;
};

}  // namespace

bool TGuiThread::IsGuiThread() {
  const QCoreApplication* application = QCoreApplication::instance();
  return application != nullptr && QThread::currentThread() == application->thread();
}

void TGuiThread::RequireGuiThread(const char* AWhat) {
  if (QCoreApplication::instance() != nullptr && !IsGuiThread()) {
    throw std::logic_error(std::string(AWhat) + " called off the GUI thread");
  }
}

void TGuiThread::Run(const std::function<void()>& AEffect, std::chrono::milliseconds ATimeout) {
  QCoreApplication* application = QCoreApplication::instance();
  if (application == nullptr || IsGuiThread()) {
    AEffect();
    return;
  }
  if (gShutdown.load()) throw std::runtime_error("StationDesk is shutting down");
  // The call state is shared so that the queued lambda can still reach it after a caller that gave
  // up has returned.
  auto call = std::make_shared<TCall>();
  // The pointer is dereferenced only after Started is set under the lock, and from then on the
  // caller waits for Done, so the function is still alive. A cancelled call returns without
  // touching it.
  const std::function<void()>* effect = &AEffect;
  QMetaObject::invokeMethod(
      application,
      [call, effect] {
        {
          std::lock_guard lock(call->Lock);
          // Cancelled is set under this same lock, so the effect either starts or is cancelled,
          // never both.
          if (call->Cancelled) return;
          call->Started = true;
        }
        try {
          (*effect)();
        } catch (...) {
          call->Error = std::current_exception();
        }
        std::lock_guard lock(call->Lock);
        call->Done = true;
        call->Changed.notify_all();
      },
      Qt::QueuedConnection);

  const auto deadline = std::chrono::steady_clock::now() + ATimeout;
  std::unique_lock lock(call->Lock);
  while (!call->Done) {
    // Short slices, so that a shutdown is noticed without a signal of its own.
    call->Changed.wait_for(lock, std::chrono::milliseconds(100));
    // Once the effect has started, timeout and shutdown are ignored, and the caller waits as long
    // as the effect takes.
    if (call->Done || call->Started) continue;
    if (gShutdown.load() || std::chrono::steady_clock::now() >= deadline) {
      call->Cancelled = true;
      throw std::runtime_error(gShutdown.load() ? "StationDesk is shutting down"
                                                : "The GUI thread did not take up the command in time");
    }
  }
  if (call->Error) std::rethrow_exception(call->Error);
}

void TGuiThread::RunOffGui(const std::function<void()>& AWork) {
  if (!IsGuiThread()) {
    AWork();
    return;
  }
  std::exception_ptr error;
  QEventLoop loop;
  // The worker captures locals by reference; join below keeps them alive until it has ended.
  std::thread worker([&] {
    try {
      AWork();
    } catch (...) {
      error = std::current_exception();
    }
    QMetaObject::invokeMethod(
        &loop, [&loop] { loop.quit(); }, Qt::QueuedConnection);
  });
  // The nested loop goes on serving events, including calls that Run posts from other threads,
  // until the worker's queued quit arrives.
  loop.exec();
  worker.join();
  if (error) std::rethrow_exception(error);
}

void TGuiThread::Shutdown() { gShutdown.store(true); }

}  // namespace kestrum
