#pragma once
// The facilities of a graphical session that the UI module uses beside its
// toolkit: how long the session's user has been idle.
#include <cstdint>
#include <optional>

namespace kestrum::platform {

class IDesktop {
 public:
  virtual ~IDesktop() = default;
  // Milliseconds since the last keyboard or mouse input; nullopt when unknown.
  virtual std::optional<std::uint64_t> IdleMilliseconds() = 0;
};

}  // namespace kestrum::platform
