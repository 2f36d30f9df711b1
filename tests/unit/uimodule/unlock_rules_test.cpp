// What the unlock and session-limit forms decide without a window: the pages'
// look, the start-class check, the class state and the answers' texts.
#include <gtest/gtest.h>

#include "uimodule/unlock_rules.h"

namespace kestrum {
namespace {

using locallink::TClassAnswer;
using locallink::TUnlockOutcome;
using locallink::TUnlockVerdict;

// A page look holds the caption, the main button text, whether the shutdown button shows, and that
// button's text; hiding clears only the third field, and the shutdown page never shows the button
// anyway.
TEST(UnlockRules, EachPageHasItsCaptionMainButtonAndShutdownButton) {
  const std::string unlock = std::string("Unlock Workstation - Kestrum Guard ") + KESTRUM_VERSION;
  struct TCase {
    TUnlockPage Page;
    bool Hide;
    TUnlockPageLook Expected;
  };
  const TCase cases[] = {
      {TUnlockPage::Password, false, {unlock, "Unlock", true, "Shutdown"}},
      {TUnlockPage::Shutdown, false, {"Shut down Windows", "OK", false, "Shutdown"}},
      {TUnlockPage::StartClass, false, {"Start Class", "OK", true, "Restart"}},
      {TUnlockPage::ClassInProgress, false, {unlock, "Unlock", false, "Shutdown"}},
      // "HideShutdownButton": on no page at all.
      {TUnlockPage::Password, true, {unlock, "Unlock", false, "Shutdown"}},
      {TUnlockPage::Shutdown, true, {"Shut down Windows", "OK", false, "Shutdown"}},
      {TUnlockPage::StartClass, true, {"Start Class", "OK", false, "Restart"}},
      {TUnlockPage::ClassInProgress, true, {unlock, "Unlock", false, "Shutdown"}},
  };
  for (const TCase& c : cases) {
    // Names the page by its number and the hide flag, since the looks carry no label of their own.
    SCOPED_TRACE(testing::Message() << "page " << static_cast<int>(c.Page) << " hide " << c.Hide);
    EXPECT_EQ(UnlockPageLook(c.Page, c.Hide), c.Expected);
  }
  // The waiting and password pages of the session-limit form share one caption.
  EXPECT_EQ(SLPageCaption(TSLPage::Waiting), "Authenticating User Session");
  EXPECT_EQ(SLPageCaption(TSLPage::Password), "Authenticating User Session");
  EXPECT_EQ(SLPageCaption(TSLPage::Shutdown), "Shut down Windows");
}

// An accepted verdict hides the form with an empty text; a nullopt text, unlike an empty one,
// means nothing is shown at all.
TEST(UnlockRules, TheServicesVerdictHidesTheFormOrSaysWhy) {
  struct TCase {
    const char* What;
    std::optional<TUnlockOutcome> Outcome;
    TUnlockReaction Expected;
  };
  const TCase cases[] = {
      {"accepted", TUnlockOutcome{TUnlockVerdict::Accepted, 0}, {true, std::string()}},
      {"wrong", TUnlockOutcome{TUnlockVerdict::Wrong, 0}, {false, std::string("Invalid Password or Check Caps Lock")}},
      {"paused", TUnlockOutcome{TUnlockVerdict::Paused, 27},
       {false, std::string("Too many wrong passwords: try again in 27 s")}},
      // No verdict: nothing is said, the user may try again.
      {"no answer", std::nullopt, {false, std::nullopt}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    EXPECT_EQ(ReactToUnlock(c.Outcome), c.Expected);
  }
}

// An entry typed by hand: the faculty id text plus the hour and minute as typed.
TStartClassEntry Typed(const char* AFacultyId, const char* AHour, const char* AMinute) {
  TStartClassEntry entry;
  entry.FacultyId = AFacultyId;
  entry.Hour = AHour;
  entry.Minute = AMinute;
  return entry;
}

// An entry from the faculty list with empty text; a nullopt id stands for the "-- Select One --"
// line.
TStartClassEntry Listed(std::optional<int> AId, const char* AHour, const char* AMinute) {
  TStartClassEntry entry = Typed("", AHour, AMinute);
  entry.ListShown = true;
  entry.SelectedId = AId;
  return entry;
}

// The faculty is checked before the time, and blanks alone count as no faculty; both time fields
// blank give the "must be specified" error, while a blank hour with a minute, an hour outside
// 1..12 or one too long to read give the hours error.
TEST(UnlockRules, AStartClassEntryIsCheckedInOrder) {
  struct TCase {
    const char* What;
    TStartClassEntry Entry;
    std::string Error;
    TStartClassField Focus;
  };
  const TCase cases[] = {
      {"no faculty ID", Typed("  ", "7", "30"), "Please enter Faculty ID", TStartClassField::Faculty},
      // The faculty comes before the time.
      {"no faculty ID nor time", Typed("", "", ""), "Please enter Faculty ID", TStartClassField::Faculty},
      {"\"-- Select One --\" chosen", Listed(std::nullopt, "7", "30"), "Please select Faculty ID",
       TStartClassField::Faculty},
      {"no time", Typed("F1", " ", ""), "Class end time must be specified", TStartClassField::Hour},
      {"a blank hour with a minute", Typed("F1", "", "30"), "You must enter hours in the range 1..12",
       TStartClassField::Hour},
      {"hour 13", Typed("F1", "13", "0"), "You must enter hours in the range 1..12", TStartClassField::Hour},
      {"hour 0", Typed("F1", "0", "10"), "You must enter hours in the range 1..12", TStartClassField::Hour},
      {"an hour too long for a number", Typed("F1", "99999999999", ""), "You must enter hours in the range 1..12",
       TStartClassField::Hour},
      {"minute 60", Typed("F1", "12", "60"), "You must enter minutes in the range 0..59", TStartClassField::Minute},
      {"hour 1 minute 59", Typed("F1", "1", "59"), "", TStartClassField::None},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    // Besides the error, the check names the field to focus and, only on success, fills in a
    // start_class request.
    const TStartClassCheck check = CheckStartClass(c.Entry);
    EXPECT_EQ(check.Error, c.Error);
    EXPECT_EQ(check.Focus, c.Focus);
    EXPECT_EQ(check.Request.Command, c.Error.empty() ? "start_class" : "");
  }
}

TEST(UnlockRules, AStartClassRequestCarriesTheTextAsTypedOrTheListEntrysId) {
  locallink::TClassRequest typed{"start_class", " F-17 ", "7", "0", false};
  // The faculty text is sent with its blanks kept, and a blank minute becomes "0"; the last field
  // tells whether the faculty came from the list.
  EXPECT_EQ(CheckStartClass(Typed(" F-17 ", "7", "")).Request, typed) << "a blank minute is sent as 0";
  locallink::TClassRequest listed{"start_class", "42", "11", "45", true};
  // From the list, the selected id is sent as its decimal text.
  EXPECT_EQ(CheckStartClass(Listed(42, "11", "45")).Request, listed);
}

TEST(UnlockRules, AnInstructorIdMustHaveMoreThanBlanks) {
  // Spaces and tabs alone count as no id, and one non-blank character is enough.
  EXPECT_EQ(CheckInstructorId(" \t "), "Please enter Faculty ID");
  EXPECT_EQ(CheckInstructorId(" 17"), "");
}

// ResponseReceived follows whether a state is given, so State(std::nullopt) stands for an exchange
// that failed.
TClassAnswer State(std::optional<std::string> AState, bool ARelayed = true) {
  TClassAnswer answer;
  answer.Relayed = ARelayed;
  answer.ResponseReceived = AState.has_value();
  answer.State = std::move(AState);
  return answer;
}

// Without a state that was both relayed and received the form keeps its page; any state not named
// here falls to the faculty-id page, as "normal" does.
TEST(UnlockRules, TheClassStateChoosesThePage) {
  struct TCase {
    const char* What;
    std::optional<TClassAnswer> Answer;
    TClassStateAction Expected;
  };
  const TCase cases[] = {
      {"no answer from the service", std::nullopt, TClassStateAction::Keep},
      {"not relayed", State("anon_class", false), TClassStateAction::Keep},
      {"the exchange failed", State(std::nullopt), TClassStateAction::Keep},
      {"unavailable", State("unavailable"), TClassStateAction::AdminOnly},
      {"locked_by_instructor", State("locked_by_instructor"), TClassStateAction::ClassInProgress},
      {"anon_class", State("anon_class"), TClassStateAction::FacultyList},
      {"normal", State("normal"), TClassStateAction::FacultyId},
      {"something else", State("closed"), TClassStateAction::FacultyId},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    EXPECT_EQ(ClassStateAction(c.Answer), c.Expected);
  }
}

TEST(UnlockRules, TheFacultyListStartsWithSelectOneWithoutAnId) {
  const std::vector<TFacultyEntry> expected{{"-- Select One --", std::nullopt}, {"Ada Lovelace", 3}, {"Alan Turing", 9}};
  EXPECT_EQ(FacultyEntries({{3, "Ada Lovelace"}, {9, "Alan Turing"}}), expected);
  // Even with no faculty the placeholder line stays.
  EXPECT_EQ(FacultyEntries({}).size(), 1u);
}

// Builds an answer with the relay, receipt and error flags and the message set as given.
TClassAnswer Result(bool ARelayed, bool AReceived, bool AIsError, const char* AMessage) {
  TClassAnswer answer;
  answer.Relayed = ARelayed;
  answer.ResponseReceived = AReceived;
  answer.IsError = AIsError;
  answer.Message = AMessage;
  return answer;
}

// No answer, a refusal by the service or nothing from the lab server gives the generic error; the
// lab server's own error text is shown as it is, and success clears the line.
TEST(UnlockRules, AClassCommandsResultGivesTheStatusLine) {
  struct TCase {
    const char* What;
    std::optional<TClassAnswer> Answer;
    std::string Expected;
  };
  const TCase cases[] = {
      {"no answer from the service", std::nullopt, "Internal Kestrum server error"},
      {"refused by the service", Result(false, true, true, "x"), "Internal Kestrum server error"},
      {"nothing from the lab server", Result(true, false, false, ""), "Internal Kestrum server error"},
      {"the lab server's error", Result(true, true, true, "Unknown faculty ID"), "Unknown faculty ID"},
      {"success", Result(true, true, false, "Class started"), ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    EXPECT_EQ(ClassResultText(c.Answer), c.Expected);
  }
}

}  // namespace
}  // namespace kestrum
