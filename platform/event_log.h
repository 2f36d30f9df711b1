#pragma once
// The system's event log.
#include <cstdint>
#include <string_view>

namespace kestrum::platform {

class IEventLog {
 public:
  virtual ~IEventLog() = default;
  // Reports one error event; failures are swallowed.
  virtual void ReportError(std::string_view source, std::uint32_t eventId, std::string_view text) = 0;
  // Reports one information event; failures are swallowed.
  virtual void ReportInformation(std::string_view source, std::uint32_t eventId, std::string_view text) = 0;
};

}  // namespace kestrum::platform
