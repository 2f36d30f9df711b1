#pragma once
// A pause that a stop request ends at once, also one requested before the pause
// began, and the form in which workers take it, so that tests can put a clock
// of their own in its place.
#include <chrono>
#include <functional>
#include <stop_token>

namespace kestrum {

// Waits ADelay unless AStop is requested first; true when the time has passed.
using TStoppableWait = std::function<bool(std::chrono::milliseconds ADelay, std::stop_token AStop)>;

// The real clock's pause.
bool WaitUnlessStopped(std::chrono::milliseconds ADelay, std::stop_token AStop);

}  // namespace kestrum
