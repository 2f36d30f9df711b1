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

}  // namespace platform
}  // namespace kestrum
