#pragma once
// The command server's connections, each on a thread of its own, as many at a
// time as the limit allows; the accepting thread waits for a free place.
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

}  // namespace kestrum
