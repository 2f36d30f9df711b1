#pragma once
// The session-limit dialog: while the service has not yet confirmed the
// session's user under the session limit it says "Authenticating User Session"
// with a running animation; an administrator may unlock the session with the
// password (checked by the service, not here), or log off, shut down or
// restart. A native child window of the lock form, as the login form is. Its
// one-second timer hides it as soon as the check is no longer wanted.
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QWidget>

#include <vector>

#include "common/local_link.h"
#include "uimodule/unlock_rules.h"

namespace kestrum {

class TMainApplication;
class TPasswordPanel;
class TRunningBricks;
class TShutdownChoice;

class TSLUnlockForm : public QWidget {
 public:
  static constexpr int kClientWidth = 360;
  static constexpr int kClientHeight = 210;
  static constexpr int kTimerMs = 1000;

  TSLUnlockForm(TMainApplication& AApplication, QWidget* AParent);

  void ShowOnTop();
  void ShowPage(TSLPage APage);
  TSLPage Page() const { return static_cast<TSLPage>(PageControl->currentIndex()); }
  // The lock form's timer: nothing, the form has a timer of its own.
  void SecondTick(int) {}
  bool CheckEnableForeground() const { return true; }
  // "HideShutdownButton" = "1": no way to the shutdown page (the service would refuse it).
  void SetSwitches(const std::vector<locallink::TUISwitch>& ASwitches);

 protected:
  void showEvent(QShowEvent* AEvent) override;
  void hideEvent(QHideEvent* AEvent) override;
  void keyPressEvent(QKeyEvent* AEvent) override;
  void paintEvent(QPaintEvent* AEvent) override;

 private:
  void CreateControls();
  void SetCaption(const QString& AText);
  void TimerTick();
  void UnlockButtonClick();
  void CarryOutShutdownChoice();
  void EnableControls(bool AValue);

  TMainApplication& FApplication;
  QLabel* FCaption;
  QStackedWidget* PageControl;
  TRunningBricks* Animate;
  QPushButton* ManualUnlockButton;
  TPasswordPanel* FPasswordPanel;
  QPushButton* ShutdownButton;
  QPushButton* UnlockButton;
  QPushButton* CancelButton;
  TShutdownChoice* RadioShutdown;
  QPushButton* ShutdownOkButton;
  QPushButton* ShutdownCancelButton;
  QTimer FTimer;
  bool HideShutdownButton = false;
  bool FRequestRunning = false;
  unsigned FHidings = 0;
};

}  // namespace kestrum
