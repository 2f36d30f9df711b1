#pragma once
// Which sessions are the station's interactive sessions: the ones whose logon,
// logoff, connect and disconnect the service follows and where StationDesk runs.
// A display manager's greeter, an SSH login or a text console is not a user at
// the station's screen; counting them would log the real user off on the lab
// server's side when an administrator's SSH login ends.
#include "platform/sessions.h"

namespace kestrum::platform {

struct TInteractiveRule {
  // A lab that really works on local text consoles counts them (key store
  // "CountTextSessions"="1"); SSH logins never count.
  bool CountTextSessions = false;
  // A multi-session station (remote-desktop host) also counts graphical sessions
  // without a seat whose user sits at a remote client.
  bool MultiSession = false;
};

// The rule over a session's class, type, seat and remote facts: class "user"
// only; a graphical type ("x11", "wayland", "mir") on a seat; on a multi-session
// station a graphical session without a seat that is remote or names its remote
// host; with CountTextSessions a "tty" session on a seat.
bool IsInteractiveSession(const TSessionInfo& session, const TInteractiveRule& rule);
bool IsGraphicalSessionType(std::string_view type);

// The process-wide rule that both backends apply when they fill
// TSessionInfo::Interactive. Programs set it once at start, before the session
// monitor runs; the default counts graphical sessions on a seat only.
void SetInteractiveRule(const TInteractiveRule& rule);
TInteractiveRule InteractiveRule();

}  // namespace kestrum::platform
