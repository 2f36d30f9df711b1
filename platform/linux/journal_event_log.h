#pragma once
// The event log is the systemd journal: one entry per error event, with the
// event id as a field of its own so that it can be filtered on.
#include "platform/event_log.h"

namespace kestrum::platform {

class TJournalEventLog : public IEventLog {
 public:
  void ReportError(std::string_view source, std::uint32_t eventId, std::string_view text) override;
  void ReportInformation(std::string_view source, std::uint32_t eventId, std::string_view text) override;
};

}  // namespace kestrum::platform
