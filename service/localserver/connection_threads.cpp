/*
 * Runs each accepted connection on a thread of its own, with at most FMaxConnections running at
 * once. enqueue blocks the accepting thread on FChanged until a place is free, moves out the
 * finished entries and joins them once the lock is released. Each thread marks itself Done and
 * lowers FRunning under the lock, then notifies. shutdown takes every entry and joins it.
 */
#include "service/localserver/connection_threads.h"

#include <algorithm>
#include <exception>
#include <string>

#include "common/logger.h"

namespace kestrum {

// A limit of zero is raised to one; otherwise enqueue would wait forever.
TConnectionThreads::TConnectionThreads(std::size_t AMaxConnections)
    : FMaxConnections(std::max<std::size_t>(AMaxConnections, 1)) {}

TConnectionThreads::~TConnectionThreads() { shutdown(); }

std::list<TConnectionThreads::TConnection> TConnectionThreads::TakeFinished() {
  std::list<TConnection> finished;
  for (auto it = FConnections.begin(); it != FConnections.end();) {
    const auto next = std::next(it);
    if (it->Done) finished.splice(finished.end(), FConnections, it);
    it = next;
  }
  return finished;
}

void TConnectionThreads::enqueue(std::function<void()> AConnection) {
  std::list<TConnection> finished;
  {
    std::unique_lock lock(FLock);
    FChanged.wait(lock, [this] { return FRunning < FMaxConnections; });
    finished = TakeFinished();
    ++FRunning;
    TConnection& connection = FConnections.emplace_back();
    // The reference to the list element stays valid, because std::list neither moves elements on
    // insert nor when other elements are spliced out.
    connection.Thread = std::thread([this, &connection, AConnection = std::move(AConnection)] {
      try {
        AConnection();
      } catch (const std::exception& e) {
        TLogger::Warning(std::string("webserver exception ") + e.what());
      }
      std::lock_guard done(FLock);
      connection.Done = true;
      --FRunning;
      FChanged.notify_all();
    });
  }
  // A thread marked Done may still be returning, so the join happens outside the lock and does not
  // hold up other threads.
  for (auto& connection : finished) connection.Thread.join();
}

void TConnectionThreads::shutdown() {
  std::list<TConnection> all;
  {
    std::unique_lock lock(FLock);
    all.splice(all.end(), FConnections);
  }
  for (auto& connection : all) {
    if (connection.Thread.joinable()) connection.Thread.join();
  }
}

}  // namespace kestrum
