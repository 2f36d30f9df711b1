#pragma once
// What the unlock and session-limit forms decide without a window: the look of
// each page, the check of a start-class entry, what a class state or an answer
// of the service leads to. The forms only put these decisions on screen.
#include <optional>
#include <string>
#include <vector>

#include "common/desk_requests.h"

namespace kestrum {

inline constexpr const char* kInvalidPasswordText = "Invalid Password or Check Caps Lock";
inline constexpr const char* kConnectingText = "Connecting to the server. Please wait...";
inline constexpr const char* kServerErrorText = "Internal Kestrum server error";
inline constexpr const char* kShutdownCaption = "Shut down Windows";
inline constexpr const char* kStartClassCaption = "Start Class";
inline constexpr const char* kAuthenticatingText = "Authenticating User Session";
inline constexpr const char* kSelectOneText = "-- Select One --";

// The unlock form's pages, in the order of its page control.
enum class TUnlockPage { Password = 0, Shutdown = 1, StartClass = 2, ClassInProgress = 3 };

// "Unlock Workstation - Kestrum Guard" and the program's version.
std::string UnlockCaption();

struct TUnlockPageLook {
  std::string Caption;         // the form's
  std::string MainButton;      // "Unlock" or "OK"
  bool ShutdownShown = false;  // the "Shutdown" button at the left
  std::string ShutdownButton;  // its caption: "Restart" on the start-class page

  bool operator==(const TUnlockPageLook&) const = default;
};
TUnlockPageLook UnlockPageLook(TUnlockPage APage, bool AHideShutdownButton);

// The session-limit form's pages.
enum class TSLPage { Waiting = 0, Password = 1, Shutdown = 2 };
std::string SLPageCaption(TSLPage APage);

// What the service's verdict on an unlock password does to the form.
struct TUnlockReaction {
  bool Hide = false;
  // The error line's new text; nullopt leaves it (no verdict: the user may try again).
  std::optional<std::string> Error;

  bool operator==(const TUnlockReaction&) const = default;
};
TUnlockReaction ReactToUnlock(const std::optional<locallink::TUnlockOutcome>& AOutcome);

// What the start-class page holds when "OK" is pressed.
struct TStartClassEntry {
  bool ListShown = false;             // the faculty list instead of the faculty ID edit
  std::optional<int> SelectedId;      // the list entry's identifier ("-- Select One --" has none)
  std::string FacultyId;              // the edit's text
  std::string Hour;
  std::string Minute;
};
// Faculty: the visible one of the faculty ID edit and the faculty list.
enum class TStartClassField { None, Faculty, Hour, Minute };
struct TStartClassCheck {
  // Empty: Request goes to the lab server.
  std::string Error;
  // The control that gets the focus (with its text selected) after an error.
  TStartClassField Focus = TStartClassField::None;
  locallink::TClassRequest Request;
};
TStartClassCheck CheckStartClass(const TStartClassEntry& AEntry);

// The faculty ID of the class-in-progress page: the error, empty when it may be sent.
std::string CheckInstructorId(const std::string& AFacultyId);

// What the lab server's class state makes of the start-class page.
enum class TClassStateAction {
  Keep,             // no state came: the page stays as it is
  AdminOnly,        // "unavailable": the administrator's password page
  ClassInProgress,  // "locked_by_instructor"
  FacultyList,      // "anon_class": the faculty chosen from a list
  FacultyId,        // any other state: the faculty ID typed
};
TClassStateAction ClassStateAction(const std::optional<locallink::TClassAnswer>& AAnswer);

// The faculty list: "-- Select One --" (no identifier), then the members.
struct TFacultyEntry {
  std::string Name;
  std::optional<int> Id;

  bool operator==(const TFacultyEntry&) const = default;
};
std::vector<TFacultyEntry> FacultyEntries(const std::vector<locallink::TFacultyMember>& AMembers);

// The status line after "start_class", "unlock_instructor" or "end_class":
// the server error when nothing came back, the server's message on an error,
// else empty (success).
std::string ClassResultText(const std::optional<locallink::TClassAnswer>& AAnswer);

}  // namespace kestrum
