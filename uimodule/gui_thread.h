#pragma once
// StationDesk's state that commands change (lock status, login flags, the
// emergency message queue, the forms) belongs to the GUI thread. Command-server
// threads hand their work to it and wait; the GUI thread hands its slow work
// (requests to the service) to a worker and keeps its event loop running.
#include <chrono>
#include <functional>

namespace kestrum {

class TGuiThread {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{30000};

  // Runs AEffect on the GUI thread and returns once it has run; an exception it
  // raises is raised here. Runs it directly on the GUI thread itself, or when no
  // application object exists (the logic without a display). Raises
  // std::runtime_error, and AEffect never runs, when the GUI thread has not taken
  // it up within ATimeout or is shutting down.
  static void Run(const std::function<void()>& AEffect, std::chrono::milliseconds ATimeout = kDefaultTimeout);

  // Runs AWork on a thread of its own and returns when it has ended; an exception
  // it raises is raised here. On the GUI thread the event loop goes on meanwhile,
  // so the windows stay alive and commands are served.
  static void RunOffGui(const std::function<void()>& AWork);

  // The event loop has ended: waiting callers give up, new calls are refused.
  static void Shutdown();

  static bool IsGuiThread();
  // Raises std::logic_error when called off the GUI thread while one exists: the
  // state that commands change must never be touched from two threads.
  static void RequireGuiThread(const char* AWhat);
};

}  // namespace kestrum
