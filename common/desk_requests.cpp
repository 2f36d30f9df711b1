#include "common/desk_requests.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "common/link_xml.h"
#include "common/local_link.h"
#include "common/utils.h"

namespace kestrum::locallink {

namespace {

// Gives the wire name for a verdict. Any value other than Accepted or Paused leaves the switch and
// reads "wrong". ReadUnlockOutcome matches against these same names, so renaming one here changes
// what the reader accepts.
const char* VerdictName(TUnlockVerdict AVerdict) {
  switch (AVerdict) {
    case TUnlockVerdict::Accepted:
      return "accepted";
    case TUnlockVerdict::Paused:
      return "paused";
    case TUnlockVerdict::Wrong:
      break;
  }
  return "wrong";
}

// Writes the key attribute before session_id. The shutdown_station and class_exchange requests
// both go through here.
pugi::xml_node NewSessionCommand(pugi::xml_document& ADocument, const char* AName, std::uint32_t ASessionId,
                                 std::uint32_t AKey) {
  pugi::xml_node root = NewCommand(ADocument, AName);
  root.append_attribute("key") = AKey;
  root.append_attribute("session_id") = ASessionId;
  return root;
}

// A missing child reads false, and so does a text that ParseLinkBool cannot read. The text is
// trimmed first, so "<anonymous> 1 </anonymous>" reads true.
bool ChildBool(const pugi::xml_node& ANode, const char* AName) {
  const pugi::xml_node child = ANode.child(AName);
  return child && ParseLinkBool(Trim(child.text().get())).value_or(false);
}

}  // namespace

void AppendUnlockOutcome(pugi::xml_node AAnswer, const TUnlockOutcome& AOutcome) {
  // result is true only for Accepted, outcome always holds the verdict's name, and wait is written
  // only for Paused.
  AAnswer.append_attribute("result") = AOutcome.Verdict == TUnlockVerdict::Accepted;
  AAnswer.append_attribute("outcome") = VerdictName(AOutcome.Verdict);
  if (AOutcome.Verdict == TUnlockVerdict::Paused) AAnswer.append_attribute("wait") = AOutcome.WaitSeconds;
}

// Only the outcome attribute decides, and result is ignored. A missing or unknown outcome gives
// nullopt. For Paused, a missing or non-numeric wait reads 0 and a negative one is clamped:
// wait="-5" gives 0 seconds. Accepted and Wrong always carry 0.
std::optional<TUnlockOutcome> ReadUnlockOutcome(const pugi::xml_node& AAnswer) {
  const std::string_view outcome = AAnswer.attribute("outcome").value();
  for (const auto verdict : {TUnlockVerdict::Accepted, TUnlockVerdict::Wrong, TUnlockVerdict::Paused}) {
    if (outcome == VerdictName(verdict)) {
      const long long wait = verdict == TUnlockVerdict::Paused ? AAnswer.attribute("wait").as_llong() : 0;
      return TUnlockOutcome{verdict, std::max(0LL, wait)};
    }
  }
  return std::nullopt;
}

// reason is always written. action is written only when given, which is how the logoff button and
// the inactivity watch leave the choice to the service.
std::string StationActionRequest(std::uint32_t ASessionId, TActionReason AReason,
                                 std::optional<TStationAction> AAction, std::uint32_t AKey) {
  pugi::xml_document document;
  pugi::xml_node root = NewSessionCommand(document, "shutdown_station", ASessionId, AKey);
  AppendText(root, "reason", ActionReasonName(AReason));
  if (AAction) AppendText(root, "action", StationActionName(*AAction));
  return ToText(document);
}

// A missing reason keeps the LoginForm default. Both texts are trimmed before parsing, and a
// present but unknown name throws rather than falling back.
TStationActionRequest ReadStationActionRequest(const pugi::xml_node& ARequest) {
  TStationActionRequest request;
  if (const pugi::xml_node reason = ARequest.child("reason")) {
    const std::string text = Trim(reason.text().get());
    const auto parsed = ParseActionReason(text);
    if (!parsed) throw ELinkError(fmt::format("Unknown reason {}", text));
    request.Reason = *parsed;
  }
  if (const pugi::xml_node action = ARequest.child("action")) {
    const std::string text = Trim(action.text().get());
    request.Action = ParseStationAction(text);
    if (!request.Action) throw ELinkError(fmt::format("Unknown station action {}", text));
  }
  return request;
}

// result mirrors whether an action was carried out, and the action attribute comes only with true.
void AppendStationActionAnswer(pugi::xml_node AAnswer, std::optional<TStationAction> ADone) {
  AAnswer.append_attribute("result") = ADone.has_value();
  if (ADone) AAnswer.append_attribute("action") = StationActionName(*ADone).c_str();
}

// A missing or false result gives nullopt without looking at action. Unlike the request reader,
// the action attribute is not trimmed.
std::optional<TStationAction> ReadStationActionAnswer(const pugi::xml_node& AAnswer) {
  if (!AAnswer.attribute("result").as_bool()) return std::nullopt;
  return ParseStationAction(AAnswer.attribute("action").value());
}

// All five children are written even when empty, since AppendText still gives open and close tags.
std::string ClassExchangeRequest(std::uint32_t ASessionId, const TClassRequest& ARequest, std::uint32_t AKey) {
  pugi::xml_document document;
  pugi::xml_node root = NewSessionCommand(document, "class_exchange", ASessionId, AKey);
  AppendText(root, "exchange", ARequest.Command);
  AppendText(root, "ssn", ARequest.Ssn);
  AppendText(root, "start_hour", ARequest.StartHour);
  AppendText(root, "start_minute", ARequest.StartMinute);
  AppendBoolean(root, "anonymous", ARequest.Anonymous);
  return ToText(document);
}

// Only exchange is required. It is trimmed and must equal one of kClassCommands exactly, case
// included. The other texts are taken untrimmed, and a missing child gives an empty string.
TClassRequest ReadClassExchangeRequest(const pugi::xml_node& ARequest) {
  TClassRequest request;
  request.Command = Trim(RequiredChild(ARequest, "exchange").text().get());
  if (std::find_if(std::begin(kClassCommands), std::end(kClassCommands),
                   [&](const char* AName) { return request.Command == AName; }) == std::end(kClassCommands)) {
    throw ELinkError(fmt::format("Unknown class exchange {}", request.Command));
  }
  request.Ssn = ARequest.child("ssn").text().get();
  request.StartHour = ARequest.child("start_hour").text().get();
  request.StartMinute = ARequest.child("start_minute").text().get();
  request.Anonymous = ChildBool(ARequest, "anonymous");
  return request;
}

// State is written only when set, so ReadClassAnswer can turn a missing state back into nullopt.
// faculty_members appears only for a non-empty list.
void AppendClassAnswer(pugi::xml_node AAnswer, const TClassAnswer& AClass) {
  AAnswer.append_attribute("result") = AClass.Relayed;
  AppendBoolean(AAnswer, "received", AClass.ResponseReceived);
  if (AClass.State) AppendText(AAnswer, "state", *AClass.State);
  if (!AClass.FacultyMembers.empty()) {
    pugi::xml_node members = AAnswer.append_child("faculty_members");
    for (const TFacultyMember& member : AClass.FacultyMembers) {
      pugi::xml_node node = members.append_child("member");
      node.append_attribute("id") = member.Id;
      node.text().set(member.Name.c_str());
    }
  }
  AppendBoolean(AAnswer, "error", AClass.IsError);
  AppendText(AAnswer, "message", AClass.Message);
}

// A missing faculty_members element yields an empty list. A member id that is not a number reads
// 0.
TClassAnswer ReadClassAnswer(const pugi::xml_node& AAnswer) {
  TClassAnswer answer;
  answer.Relayed = AAnswer.attribute("result").as_bool();
  answer.ResponseReceived = ChildBool(AAnswer, "received");
  if (const pugi::xml_node state = AAnswer.child("state")) answer.State = state.text().get();
  for (const pugi::xml_node& member : AAnswer.child("faculty_members").children("member")) {
    answer.FacultyMembers.push_back({member.attribute("id").as_int(), member.text().get()});
  }
  answer.IsError = ChildBool(AAnswer, "error");
  answer.Message = AAnswer.child("message").text().get();
  return answer;
}

}  // namespace kestrum::locallink
