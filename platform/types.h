#pragma once
// Plain value types shared by the platform interfaces and everything above them.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrum {

using TBytes = std::vector<std::uint8_t>;

namespace platform {

// Raised by a platform facility that cannot do what it was asked; the text is
// the system's own description of the failure.
class PlatformError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A program that needs the session's display was asked for before the session
// has one (the display manager starts the X server inside the session): not a
// failure, a start to try again later.
class SessionNotReady : public PlatformError {
 public:
  using PlatformError::PlatformError;
};

}  // namespace platform
}  // namespace kestrum
