/*
 * Decides which sessions count as the station's interactive ones, and keeps the process-wide rule
 * behind a mutex so that any thread reads a whole rule, never half of one being set.
 */
#include "platform/session_rule.h"

#include <mutex>

namespace kestrum::platform {

namespace {
std::mutex gRuleLock;
TInteractiveRule gRule;
}  // namespace

bool IsGraphicalSessionType(std::string_view type) { return type == "x11" || type == "wayland" || type == "mir"; }

bool IsInteractiveSession(const TSessionInfo& session, const TInteractiveRule& rule) {
  if (session.Class != "user") return false;
  const bool seated = !session.Seat.empty();
  if (IsGraphicalSessionType(session.Type)) {
    if (seated) return true;
    // A graphical session without a seat counts only on a multi-session station, and only when it
    // is marked remote or carries a client host name.
    return rule.MultiSession && (session.Remote || !session.ClientHost.empty());
  }
  return rule.CountTextSessions && session.Type == "tty" && seated && !session.Remote;
}

void SetInteractiveRule(const TInteractiveRule& rule) {
  std::lock_guard lock(gRuleLock);
  gRule = rule;
}

TInteractiveRule InteractiveRule() {
  std::lock_guard lock(gRuleLock);
  return gRule;
}

}  // namespace kestrum::platform
