#include "platform/linux/journal_event_log.h"

#include <systemd/sd-journal.h>

#include <cstdio>
#include <string>
#include <syslog.h>

namespace kestrum::platform {

namespace {

void Report(int APriority, std::string_view source, std::uint32_t eventId, std::string_view text) {
  char id[16];
  std::snprintf(id, sizeof id, "0x%08X", eventId);
  const std::string message(text);
  const std::string identifier(source);
  // The texts go in as arguments, never as the format. A failure to log is swallowed.
  sd_journal_send("MESSAGE=%s", message.c_str(), "PRIORITY=%d", APriority, "SYSLOG_IDENTIFIER=%s",
                  identifier.c_str(), "KESTRUM_EVENT_ID=%s", id, nullptr);
}

}  // namespace

void TJournalEventLog::ReportError(std::string_view source, std::uint32_t eventId, std::string_view text) {
  Report(LOG_ERR, source, eventId, text);
}

void TJournalEventLog::ReportInformation(std::string_view source, std::uint32_t eventId, std::string_view text) {
  Report(LOG_INFO, source, eventId, text);
}

}  // namespace kestrum::platform
