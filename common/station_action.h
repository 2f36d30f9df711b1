#pragma once
// What a session's own controls may ask the service to do to the station (log
// the session off, shut down, restart), why they ask, and the choices that both
// the service and StationDesk make from the settings, in one place so that the
// countdown's text and the service's action never differ.
#include <optional>
#include <string>
#include <string_view>

namespace kestrum {

class TChtlButtonSettings;

enum class TStationAction { Logoff, Shutdown, Restart };

// Who asks: the login form's or the unlock forms' shutdown pages, the logoff
// button, or the inactivity watch. The service judges each by its own state.
enum class TActionReason { LoginForm, LockForm, LogoffButton, Idle };

// "logoff", "shutdown", "restart".
std::string StationActionName(TStationAction AAction);
std::optional<TStationAction> ParseStationAction(std::string_view AText);
// "login", "lock", "logoff_button", "idle".
std::string ActionReasonName(TActionReason AReason);
std::optional<TActionReason> ParseActionReason(std::string_view AText);

// The "idle_timeout_action" setting: 1502 restarts, 1503 shuts down, anything
// else logs off; a station with several sessions always logs off.
inline constexpr int kIdleActionLogoff = 1501;
inline constexpr int kIdleActionRestart = 1502;
inline constexpr int kIdleActionShutdown = 1503;
TStationAction IdleAction(int AIdleTimeoutAction, bool AMultiSession);
// The whole minutes of an "inactivity_time" or "logoff_warning_time" text;
// nullopt for an empty, negative, zero or unreadable text (the inactivity watch
// is off without an inactivity time).
std::optional<long long> ReadMinutes(std::string_view AText);

// The logoff button's action: the "chtl" settings' click action (lower-cased,
// blanks removed: "shutdown", "restart", anything else logs off); without those
// settings the authorization plug-in's answer (0 log off, 1 restart, 2 shut
// down); without either, log off.
TStationAction LogoffButtonAction(const TChtlButtonSettings* AButtonSettings, std::optional<int> APluginAction);

}  // namespace kestrum
