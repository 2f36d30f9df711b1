/*
 * Holds the unlock and session-limit forms' decisions as pure functions of plain values, with no
 * widget in sight: page looks, the reaction to a password verdict, the start-class check, the
 * class-state action, the faculty list and the result line. The forms gather text and answers,
 * call these functions and display what they return. Three local helpers handle the text: Blank
 * trims, WithoutBlanks strips spaces and tabs, and InRange parses a whole number.
 */
#include "uimodule/unlock_rules.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "common/utils.h"

namespace kestrum {

namespace {

bool Blank(const std::string& AText) { return Trim(AText).empty(); }

// Removes spaces and tabs anywhere, so " 1 2 " becomes "12". The result only decides emptiness;
// the faculty ID is sent exactly as typed.
std::string WithoutBlanks(std::string AText) {
  AText.erase(std::remove_if(AText.begin(), AText.end(), [](char c) { return c == ' ' || c == '\t'; }), AText.end());
  return AText;
}

// The whole (trimmed) text as a number within [AMin, AMax].
bool InRange(const std::string& AText, int AMin, int AMax) {
  const std::string text = Trim(AText);
  int value = 0;
  // from_chars skips no whitespace and takes no '+', so the trim matters. "7a" fails the end
  // check, "007" gives 7, "13" parses but is out of 1..12, and an overflowing number reports an
  // error.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && error == std::errc() && end == text.data() + text.size() && value >= AMin &&
         value <= AMax;
}

}  // namespace

std::string UnlockCaption() { return std::string("Unlock Workstation - Kestrum Guard ") + KESTRUM_VERSION; }

// Password and ClassInProgress share the versioned caption and "Unlock". The left button appears
// only on Password and StartClass, and only when not hidden, and reads "Restart" on StartClass.
TUnlockPageLook UnlockPageLook(TUnlockPage APage, bool AHideShutdownButton) {
  TUnlockPageLook look;
  switch (APage) {
    case TUnlockPage::Password:
    case TUnlockPage::ClassInProgress:
      look.Caption = UnlockCaption();
      look.MainButton = "Unlock";
      break;
    case TUnlockPage::Shutdown:
      look.Caption = kShutdownCaption;
      look.MainButton = "OK";
      break;
    case TUnlockPage::StartClass:
      look.Caption = kStartClassCaption;
      look.MainButton = "OK";
      break;
  }
  look.ShutdownShown =
      !AHideShutdownButton && (APage == TUnlockPage::Password || APage == TUnlockPage::StartClass);
  look.ShutdownButton = APage == TUnlockPage::StartClass ? "Restart" : "Shutdown";
  return look;
}

std::string SLPageCaption(TSLPage APage) {
  return APage == TSLPage::Shutdown ? kShutdownCaption : kAuthenticatingText;
}

TUnlockReaction ReactToUnlock(const std::optional<locallink::TUnlockOutcome>& AOutcome) {
  // No outcome at all leaves both fields at their defaults: the form stays and the error line
  // keeps its text.
  if (!AOutcome) return {};
  switch (AOutcome->Verdict) {
    case locallink::TUnlockVerdict::Accepted:
      return {true, std::string()};
    case locallink::TUnlockVerdict::Wrong:
      return {false, std::string(kInvalidPasswordText)};
    case locallink::TUnlockVerdict::Paused:
      // For example, a WaitSeconds of 30 gives "Too many wrong passwords: try again in 30 s".
      return {false, fmt::format("Too many wrong passwords: try again in {} s", AOutcome->WaitSeconds)};
  }
  // Reached only for a verdict outside the three handled values.
  return {};
}

TStartClassCheck CheckStartClass(const TStartClassEntry& AEntry) {
  TStartClassCheck check;
  // The checks run in order (faculty, both times blank, hour, minute), and the first failure
  // decides both the message and the field that gets the focus.
  if (AEntry.ListShown ? !AEntry.SelectedId.has_value() : WithoutBlanks(AEntry.FacultyId).empty()) {
    check.Error = AEntry.ListShown ? "Please select Faculty ID" : "Please enter Faculty ID";
    check.Focus = TStartClassField::Faculty;
    return check;
  }
  // A blank hour with the minute "30" passes this test but then fails the hour range check below.
  if (Blank(AEntry.Hour) && Blank(AEntry.Minute)) {
    check.Error = "Class end time must be specified";
    check.Focus = TStartClassField::Hour;
    return check;
  }
  if (!InRange(AEntry.Hour, 1, 12)) {
    check.Error = "You must enter hours in the range 1..12";
    check.Focus = TStartClassField::Hour;
    return check;
  }
  // A blank minute is allowed and is sent as "0".
  if (!Blank(AEntry.Minute) && !InRange(AEntry.Minute, 0, 59)) {
    check.Error = "You must enter minutes in the range 0..59";
    check.Focus = TStartClassField::Minute;
    return check;
  }
  check.Request.Command = "start_class";
  // From the list, the selected identifier goes as decimal text. The hour goes untrimmed, so " 9"
  // passes and is sent as " 9".
  check.Request.Ssn = AEntry.ListShown ? std::to_string(*AEntry.SelectedId) : AEntry.FacultyId;
  check.Request.StartHour = AEntry.Hour;
  check.Request.StartMinute = Blank(AEntry.Minute) ? std::string("0") : AEntry.Minute;
  check.Request.Anonymous = AEntry.ListShown;
  return check;
}

std::string CheckInstructorId(const std::string& AFacultyId) {
  return WithoutBlanks(AFacultyId).empty() ? "Please enter Faculty ID" : std::string();
}

TClassStateAction ClassStateAction(const std::optional<locallink::TClassAnswer>& AAnswer) {
  // The page stays unchanged unless a relayed answer carries a state.
  if (!AAnswer || !AAnswer->Relayed || !AAnswer->State) return TClassStateAction::Keep;
  const std::string& state = *AAnswer->State;
  if (state == "unavailable") return TClassStateAction::AdminOnly;
  if (state == "locked_by_instructor") return TClassStateAction::ClassInProgress;
  if (state == "anon_class") return TClassStateAction::FacultyList;
  // Any other state, the empty string included, leads to typing the faculty ID.
  return TClassStateAction::FacultyId;
}

std::vector<TFacultyEntry> FacultyEntries(const std::vector<locallink::TFacultyMember>& AMembers) {
  // Because the placeholder comes first, list row i (for i of 1 or more) is member i-1.
  std::vector<TFacultyEntry> entries{{kSelectOneText, std::nullopt}};
  for (const auto& member : AMembers) entries.push_back({member.Name, member.Id});
  return entries;
}

std::string ClassResultText(const std::optional<locallink::TClassAnswer>& AAnswer) {
  // An answer that is missing, not relayed or without a response counts as a server error.
  // Otherwise an error shows the server's message and success gives the empty string.
  if (!AAnswer || !AAnswer->Relayed || !AAnswer->ResponseReceived) return kServerErrorText;
  return AAnswer->IsError ? AAnswer->Message : std::string();
}

}  // namespace kestrum
