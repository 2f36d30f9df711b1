#pragma once
// Interactive sessions (terminal services): who is logged on where, and the
// notifications when that changes.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum::platform {

// The terminal services' connect states that the system looks at.
enum class TSessionConnectState : int { Active = 0, Connected = 1, Disconnected = 4, Other = 9 };

struct TSessionInfo {
  std::uint32_t Id = 0;           // numeric session id (see ARCHITECTURE.md for logind ids)
  std::string User;               // empty when nobody is logged on
  std::string Domain;
  std::string ClientHost;         // the remote client's host name; empty at the console
  TSessionConnectState State = TSessionConnectState::Other;
  bool Remote = false;
  bool Graphical = false;
  std::string Display;            // X11 display of a graphical session
  std::string Class;              // the session class where the system has one ("user", "greeter", ...)
  std::string Type;               // "x11", "wayland", "tty", ... where the system has one
  std::string Seat;               // the seat of a session at the station's own screen; empty for remote ones
  std::uint32_t VTNr = 0;         // the virtual terminal of a seat's session; 0: none
  std::int64_t LogonTime = 0;     // when the session began, seconds since 1970 (UTC); 0: unknown
  // One of the station's interactive sessions (session_rule.h): the ones whose
  // logon and logoff the service follows and where StationDesk runs.
  bool Interactive = true;
};

class ITerminalServices {
 public:
  virtual ~ITerminalServices() = default;
  // In the system's enumeration order. Raises PlatformError when the sessions cannot be listed.
  virtual std::vector<TSessionInfo> EnumerateSessions() = 0;
  virtual std::optional<TSessionInfo> QuerySession(std::uint32_t id) = 0;
  // Ends the session without waiting; true when the request was accepted.
  virtual bool LogoffSession(std::uint32_t id) = 0;
  // A variable of the session's environment (as its user's processes see it);
  // nullopt when the session or the variable is not there.
  virtual std::optional<std::string> QuerySessionEnvironment(std::uint32_t id, const std::string& name) = 0;
};

// Session events carry the terminal services' numbers (1 console connect ... 11 terminate);
// power events the resume number 7.
// Session events concern the station's interactive sessions only (session_rule.h).
struct TSessionMonitorCallbacks {
  std::function<void(int eventType, std::uint32_t sessionId)> SessionChange;
  std::function<void(int eventType)> PowerEvent;
  // The system is about to shut down (the service then only says goodbye to its server).
  std::function<void()> SystemShutdown;
  // The monitor lost or regained its source of events (the system bus, logind):
  // worth the station log and the event log, since events are missed meanwhile.
  std::function<void(std::string_view text)> Notice;
};

class ISessionMonitor {
 public:
  virtual ~ISessionMonitor() = default;
  virtual void Start(TSessionMonitorCallbacks callbacks) = 0;
  // Joins the monitor's thread; no callback runs after Stop returns.
  virtual void Stop() = 0;
};

}  // namespace kestrum::platform
