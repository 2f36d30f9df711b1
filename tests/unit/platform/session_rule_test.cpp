// Which sessions are the station's users: the rule as a table of logind's facts.
#include <gtest/gtest.h>

#include <string>

#include "platform/session_rule.h"

namespace kestrum::platform {
namespace {

// One kind of logind session, together with the answer the rule must give under each of three
// station settings.
struct TRow {
  const char* What;
  const char* Class;
  const char* Type;
  const char* Seat;
  bool Remote;
  const char* RemoteHost;
  bool Single;        // on a single-session station, text sessions not counted
  bool Multi;         // on a multi-session station
  bool CountingText;  // single-session, "CountTextSessions"="1"
};

// Copies a row's logind facts into the session record the rule reads; RemoteHost becomes
// ClientHost.
TSessionInfo Session(const TRow& row) {
  TSessionInfo session;
  session.Class = row.Class;
  session.Type = row.Type;
  session.Seat = row.Seat;
  session.Remote = row.Remote;
  session.ClientHost = row.RemoteHost;
  return session;
}

// Only a user-class session at a seat with a graphical type counts everywhere. A text console at a
// seat counts only when text sessions are counted. A remote graphical session counts only on a
// multi-session station, and it is recognised even when logind does not mark it remote, by its
// client host. Greeters, lock screens, background and manager sessions, SSH logins, unknown types
// and sessions with no class never count.
TEST(InteractiveSessionRule, Table) {
  const TRow rows[] = {
      {"user at the seat, X11", "user", "x11", "seat0", false, "", true, true, true},
      {"user at the seat, Wayland", "user", "wayland", "seat0", false, "", true, true, true},
      {"display manager's greeter", "greeter", "x11", "seat0", false, "", false, false, false},
      {"lock screen session", "lock-screen", "wayland", "seat0", false, "", false, false, false},
      {"background session", "background", "unspecified", "", false, "", false, false, false},
      {"user manager", "manager", "unspecified", "", false, "", false, false, false},
      {"text console", "user", "tty", "seat0", false, "", false, false, true},
      {"SSH login", "user", "tty", "", true, "10.0.0.9", false, false, false},
      {"SSH login from loopback (not remote to logind)", "user", "tty", "", false, "127.0.0.1", false, false, false},
      {"remote desktop, remote host named", "user", "x11", "", true, "pc-17", false, true, false},
      {"remote desktop, loopback host", "user", "x11", "", false, "127.0.0.1", false, true, false},
      {"graphical without seat or remote host", "user", "x11", "", false, "", false, false, false},
      {"type not yet known", "user", "unspecified", "seat0", false, "", false, false, false},
      {"no class", "", "x11", "seat0", false, "", false, false, false},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.What);
    const TSessionInfo session = Session(row);
    // Default settings are the single-session station that does not count text sessions.
    EXPECT_EQ(IsInteractiveSession(session, {}), row.Single);
    EXPECT_EQ(IsInteractiveSession(session, {.CountTextSessions = false, .MultiSession = true}), row.Multi);
    EXPECT_EQ(IsInteractiveSession(session, {.CountTextSessions = true, .MultiSession = false}), row.CountingText);
  }
}

}  // namespace
}  // namespace kestrum::platform
