#pragma once
// The requests of StationDesk's unlock forms, logoff button and inactivity
// watch to the service, and their answers: the outcome of an unlock password,
// the station actions, and the instructor's class exchange, which the service
// relays to the lab server (StationDesk never holds the station's secret).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "common/station_action.h"

namespace kestrum::locallink {

// ---- Unlock passwords ("admin_unlock", "unlock_sl") -------------------------

enum class TUnlockVerdict { Accepted, Wrong, Paused };
struct TUnlockOutcome {
  TUnlockVerdict Verdict = TUnlockVerdict::Wrong;
  // Paused: whole seconds until the session may try again.
  long long WaitSeconds = 0;

  bool operator==(const TUnlockOutcome&) const = default;
};
// On the answer: result="true|false" outcome="accepted|wrong|paused" and, when
// paused, wait="S".
void AppendUnlockOutcome(pugi::xml_node AAnswer, const TUnlockOutcome& AOutcome);
// nullopt for an answer without an outcome (the fixed false answer).
std::optional<TUnlockOutcome> ReadUnlockOutcome(const pugi::xml_node& AAnswer);

// ---- Station actions ("shutdown_station") -----------------------------------

// <command name="shutdown_station" key="N" session_id="S"><reason>..</reason>
// [<action>..</action>]</command>. The forms' shutdown pages name the action the
// user chose; the logoff button and the inactivity watch name none: the
// service takes it from its own settings.
std::string StationActionRequest(std::uint32_t ASessionId, TActionReason AReason,
                                 std::optional<TStationAction> AAction, std::uint32_t AKey);
struct TStationActionRequest {
  TActionReason Reason = TActionReason::LoginForm;
  std::optional<TStationAction> Action;
};
// A request without "reason" is the login form's; ELinkError for an unknown
// reason or action.
TStationActionRequest ReadStationActionRequest(const pugi::xml_node& ARequest);
// The answer: result="true|false" and, when carried out, action="..".
void AppendStationActionAnswer(pugi::xml_node AAnswer, std::optional<TStationAction> ADone);
std::optional<TStationAction> ReadStationActionAnswer(const pugi::xml_node& AAnswer);

// ---- The instructor's class exchange ("class_exchange") ---------------------

// The lab server's "dataxchange" commands that the unlock form may ask for.
inline constexpr const char* kClassCommands[] = {"get_state", "start_class", "unlock_instructor", "end_class"};

struct TClassRequest {
  std::string Command;  // one of kClassCommands
  std::string Ssn;      // the faculty ID as typed, or the chosen entry's id
  std::string StartHour;
  std::string StartMinute;
  bool Anonymous = false;  // the faculty was picked from the list

  bool operator==(const TClassRequest&) const = default;
};
// <command name="class_exchange" key="N" session_id="S"><exchange>..</exchange>
// <ssn/><start_hour/><start_minute/><anonymous/></command>
std::string ClassExchangeRequest(std::uint32_t ASessionId, const TClassRequest& ARequest, std::uint32_t AKey);
// ELinkError for a command that is not one of kClassCommands.
TClassRequest ReadClassExchangeRequest(const pugi::xml_node& ARequest);

struct TFacultyMember {
  int Id = 0;
  std::string Name;

  bool operator==(const TFacultyMember&) const = default;
};
// What the form shows of the lab server's answer.
struct TClassAnswer {
  // The service relayed the exchange (false: refused, the form shows the
  // server error).
  bool Relayed = false;
  // The lab server answered a document the station could read.
  bool ResponseReceived = false;
  // "get_state": the class state; nullopt when the exchange failed (the page
  // stays as it is). A read answer without a state is "normal".
  std::optional<std::string> State;
  std::vector<TFacultyMember> FacultyMembers;  // "anon_class"
  bool IsError = false;
  std::string Message;

  bool operator==(const TClassAnswer&) const = default;
};
// On the answer: result="true|false", children received, state (only when
// known), faculty_members/member id="N", error, message.
void AppendClassAnswer(pugi::xml_node AAnswer, const TClassAnswer& AClass);
TClassAnswer ReadClassAnswer(const pugi::xml_node& AAnswer);

}  // namespace kestrum::locallink
