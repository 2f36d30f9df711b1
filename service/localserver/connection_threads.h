#pragma once
// The command server's connections, each on a thread of its own, as many at a
// time as the limit allows; the accepting thread waits for a free place.
// The library hands each accepted connection to its task queue: the server
// takes it on the accepting thread (TOnAcceptingThread), so that it can decide
// on the connection before it gives it one of these threads.
#include <httplib.h>

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace kestrum {

class TConnectionThreads : public httplib::TaskQueue {
 public:
  explicit TConnectionThreads(std::size_t AMaxConnections);
  ~TConnectionThreads() override;

  void enqueue(std::function<void()> AConnection) override;
  // Joins every connection; called by the server when it stops listening.
  void shutdown() override;

 private:
  struct TConnection {
    std::thread Thread;
    bool Done = false;
  };
  // Takes the finished connections out of the list; the caller joins them
  // outside the lock.
  std::list<TConnection> TakeFinished();

  const std::size_t FMaxConnections;
  std::mutex FLock;
  std::condition_variable FChanged;
  std::list<TConnection> FConnections;
  std::size_t FRunning = 0;
};

// Runs each task where it is given (the accepting thread); at its shutdown, the
// stop given.
class TOnAcceptingThread : public httplib::TaskQueue {
 public:
  explicit TOnAcceptingThread(std::function<void()> AShutdown) : FShutdown(std::move(AShutdown)) {}
  void enqueue(std::function<void()> ATask) override { ATask(); }
  void shutdown() override {
    if (FShutdown) FShutdown();
  }

 private:
  const std::function<void()> FShutdown;
};

}  // namespace kestrum
