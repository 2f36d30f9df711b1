// The link's unlock outcome, station action and class exchange texts, read back
// as the other end reads them, and what a wrong text gets.
#include "common/desk_requests.h"

#include <gtest/gtest.h>

#include "common/link_xml.h"
#include "common/local_link.h"

#include <functional>

namespace kestrum::locallink {
namespace {

// Returns the root node of the parsed text. The node belongs to ADocument, which must outlive it.
pugi::xml_node Parse(const std::string& AText, pugi::xml_document& ADocument) { return ParseLinkXml(AText, ADocument); }

// Builds a response root with key 5, lets AFill add the answer fields, and returns the serialized
// text. Each reader is therefore tested on text, not on the writer's node.
std::string Answer(const std::function<void(pugi::xml_node)>& AFill) {
  pugi::xml_document document;
  pugi::xml_node root = document.append_child("response");
  root.append_attribute("key") = 5;
  AFill(root);
  return ToText(document);
}

TEST(DeskRequestsTest, UnlockOutcomesReadBack) {
  // Paused is the only verdict given a nonzero wait; the other two carry 0.
  for (const TUnlockOutcome outcome : {TUnlockOutcome{TUnlockVerdict::Accepted, 0}, TUnlockOutcome{TUnlockVerdict::Wrong, 0},
                                       TUnlockOutcome{TUnlockVerdict::Paused, 12}}) {
    pugi::xml_document document;
    const std::string text = Answer([&](pugi::xml_node ARoot) { AppendUnlockOutcome(ARoot, outcome); });
    const pugi::xml_node root = Parse(text, document);
    EXPECT_EQ(ReadUnlockOutcome(root), outcome) << text;
    // The plain result flag is written alongside the outcome, and it is true only for Accepted.
    EXPECT_EQ(root.attribute("result").as_bool(), outcome.Verdict == TUnlockVerdict::Accepted);
  }
  pugi::xml_document document;
  // A plain false answer carries no outcome, so the reader yields nullopt.
  EXPECT_EQ(ReadUnlockOutcome(Parse(std::string(kFalseAnswer), document)), std::nullopt);
  // A negative wait is read back as 0.
  EXPECT_EQ(ReadUnlockOutcome(Parse("<response outcome=\"paused\" wait=\"-4\"/>", document)),
            (TUnlockOutcome{TUnlockVerdict::Paused, 0}));
}

TEST(DeskRequestsTest, StationActionRequestsReadBack) {
  struct TCase {
    TActionReason Reason;
    std::optional<TStationAction> Action;
  } cases[] = {{TActionReason::LoginForm, TStationAction::Restart},
               {TActionReason::LockForm, TStationAction::Logoff},
               {TActionReason::LogoffButton, std::nullopt},
               {TActionReason::Idle, std::nullopt}};
  // Reasons with an action and reasons without one must both come back unchanged.
  for (const auto& c : cases) {
    pugi::xml_document document;
    const pugi::xml_node root = Parse(StationActionRequest(7, c.Reason, c.Action, 3), document);
    // Whatever the reason, the command name stays shutdown_station and the first argument becomes
    // session_id.
    EXPECT_STREQ(root.attribute("name").value(), "shutdown_station");
    EXPECT_STREQ(root.attribute("session_id").value(), "7");
    const TStationActionRequest request = ReadStationActionRequest(root);
    EXPECT_EQ(request.Reason, c.Reason);
    EXPECT_EQ(request.Action, c.Action);
  }
  pugi::xml_document document;
  // Without a reason it is the login form's.
  EXPECT_EQ(ReadStationActionRequest(Parse("<command><action>shutdown</action></command>", document)).Reason,
            TActionReason::LoginForm);
  // An unknown reason text or action text throws instead of falling back to a default.
  EXPECT_THROW(ReadStationActionRequest(Parse("<command><reason>whim</reason></command>", document)), ELinkError);
  EXPECT_THROW(ReadStationActionRequest(Parse("<command><action>format</action></command>", document)), ELinkError);

  // An answer with no action and one with Shutdown must both round-trip.
  for (const auto done : {std::optional<TStationAction>{}, std::optional(TStationAction::Shutdown)}) {
    const std::string text = Answer([&](pugi::xml_node ARoot) { AppendStationActionAnswer(ARoot, done); });
    EXPECT_EQ(ReadStationActionAnswer(Parse(text, document)), done) << text;
  }
}

TEST(DeskRequestsTest, ClassExchangesReadBack) {
  const TClassRequest request{"start_class", "12 34", "7", "", true};
  pugi::xml_document document;
  // A request holding an empty field and a true flag must come back equal, field for field.
  EXPECT_EQ(ReadClassExchangeRequest(Parse(ClassExchangeRequest(2, request, 9), document)), request);
  // An exchange name outside the known set is rejected, and so is a command with no exchange
  // element at all.
  EXPECT_THROW(ReadClassExchangeRequest(
                   Parse("<command name=\"class_exchange\"><exchange>drop_tables</exchange></command>", document)),
               ELinkError);
  EXPECT_THROW(ReadClassExchangeRequest(Parse("<command name=\"class_exchange\"/>", document)), ELinkError);

  TClassAnswer answer;
  answer.Relayed = true;
  answer.ResponseReceived = true;
  answer.State = "anon_class";
  // The names and the message hold '<' and '&', so the round trip also checks XML escaping.
  answer.FacultyMembers = {{3, "Ada <Lovelace>"}, {14, "Grace"}};
  answer.Message = "ok & fine";
  TClassAnswer unknown;
  unknown.Relayed = true;
  // The full answer, one with only Relayed set, and a default answer must each read back equal.
  for (const TClassAnswer& sent : {answer, unknown, TClassAnswer{}}) {
    const std::string text = Answer([&](pugi::xml_node ARoot) { AppendClassAnswer(ARoot, sent); });
    EXPECT_EQ(ReadClassAnswer(Parse(text, document)), sent) << text;
  }
}

}  // namespace
}  // namespace kestrum::locallink
