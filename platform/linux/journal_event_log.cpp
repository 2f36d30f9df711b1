#include "platform/linux/journal_event_log.h"

#include <systemd/sd-journal.h>

#include <cstdio>
#include <string>
#include <syslog.h>

namespace kestrum::platform {

void TJournalEventLog::ReportError(std::string_view source, std::uint32_t eventId, std::string_view text) {
  char id[16];
  std::snprintf(id, sizeof id, "0x%08X", eventId);
  const std::string message(text);
  const std::string identifier(source);
  // The texts go in as arguments, never as the format. A failure to log is swallowed.
  sd_journal_send("MESSAGE=%s", message.c_str(), "PRIORITY=%d", LOG_ERR, "SYSLOG_IDENTIFIER=%s",
                  identifier.c_str(), "KESTRUM_EVENT_ID=%s", id, nullptr);
}

}  // namespace kestrum::platform
