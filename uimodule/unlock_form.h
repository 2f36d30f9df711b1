#pragma once
// The unlock dialog of a locked station: the administrator's password, the
// choice of log off, shut down or restart, and on an instructor's station the
// start of a class, the unlock of a station an instructor locked and the end of
// the class. A native child window of the lock form, as the login form is.
//
// StationDesk compares no password and holds no secret of the lab server: the
// typed password goes to the service, which checks it, and the class commands
// go through the service, which talks to the lab server. Requests run on a
// worker while the GUI goes on; meanwhile the controls are disabled. The form
// never unlocks anything itself: the cover goes when the service's new lock
// status arrives.
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QStackedWidget>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

#include "common/desk_requests.h"
#include "common/local_link.h"
#include "uimodule/unlock_rules.h"

namespace kestrum {

class TMainApplication;
class TPasswordPanel;
class TShutdownChoice;

class TUnlockForm : public QWidget {
 public:
  // Without a key press, mouse press or edit change for this long it hides itself.
  static constexpr int kIdleSeconds = 60;
  static constexpr int kClientWidth = 360;
  static constexpr int kClientHeight = 240;

  TUnlockForm(TMainApplication& AApplication, QWidget* AParent, int AIdleSeconds = kIdleSeconds);
  ~TUnlockForm() override;

  // Shows the form (fresh, if it was hidden) and raises it.
  void ShowOnTop();
  void ShowPage(TUnlockPage APage);
  TUnlockPage Page() const { return static_cast<TUnlockPage>(PageControl->currentIndex()); }
  void EnableControls(bool AValue);
  // The lock form's timer, AMult times a second.
  void SecondTick(int AMult);
  // The faculty choice is a list on the form, never a pop-up: raising the form never closes it.
  bool CheckEnableForeground() const { return true; }
  // "InstructorDashboard" and "HideShutdownButton", on when "1".
  void SetSwitches(const std::vector<locallink::TUISwitch>& ASwitches);

 protected:
  bool eventFilter(QObject* AWatched, QEvent* AEvent) override;
  void showEvent(QShowEvent* AEvent) override;
  void hideEvent(QHideEvent* AEvent) override;
  void keyPressEvent(QKeyEvent* AEvent) override;
  void paintEvent(QPaintEvent* AEvent) override;

 private:
  void CreateControls();
  QWidget* CreateStartClassPage();
  QWidget* CreateClassInProgressPage();
  void SetCaption(const QString& AText);
  void UnlockButtonClick();
  void ShutdownButtonClick();
  void CancelButtonClick();
  void AdminUnlock();
  void CarryOutShutdownChoice();
  void RequestClassState();
  void StartClass();
  void UnlockInstructor();
  void EndClass();
  // Sends the request with the controls disabled and the status line on
  // AStatusLine saying so; false when the form was hidden meanwhile (the
  // answer then belongs to nobody).
  // Runs a request to the service with the controls disabled, then gives the
  // focus back; false when the form was hidden meanwhile (the answer then
  // belongs to nobody).
  bool RunRequest(const std::function<void()>& ARequest);
  static locallink::TClassRequest Command(const char* AName);
  bool Exchange(const locallink::TClassRequest& ARequest, QLabel& AStatusLine,
                std::optional<locallink::TClassAnswer>& AAnswer);
  void ShowFacultyList(const std::vector<locallink::TFacultyMember>& AMembers);
  void ShowFacultyIdEdit();
  QWidget* FacultyChoice() const;
  void FocusSelected(QLineEdit& AEdit);
  // An edit's change: the first blank of the space bar that opened the form
  // goes, the page's error line is cleared and the idle count starts anew.
  void EditChange(QLineEdit& AEdit, QLabel& AStatusLine);

  TMainApplication& FApplication;
  const int FIdleSeconds;
  QLabel* FCaption;
  QStackedWidget* PageControl;
  TPasswordPanel* FPasswordPanel;
  TShutdownChoice* RadioShutdown;
  QLabel* StartClassErrorLabel;
  QLineEdit* EditFacultyId;
  QListWidget* ComboFaculty;
  QLineEdit* EditHour;
  QLineEdit* EditMinute;
  QLabel* UnlockInstructorErrorLabel;
  QLineEdit* EditInstructorId;
  QPushButton* EndClassButton;
  QPushButton* ShutdownButton;
  QPushButton* UnlockButton;
  QPushButton* CancelButton;

  bool Spaced = false;
  int FUnlockSecond = 0;
  bool FIsStartClassLocker = false;
  bool FIsUnavailableInstructorStation = false;
  bool HideShutdownButton = false;
  bool FRequestRunning = false;
  // Counts the hidings: an answer that returns after one belongs to nobody.
  unsigned FHidings = 0;
};

}  // namespace kestrum
