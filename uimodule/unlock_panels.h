#pragma once
// The pieces that the unlock form and the session-limit form both show: the
// small logo, the red status line that can be read from outside, the bevelled
// password panel and the choice of log off, shut down or restart, which the
// service carries out.
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QRadioButton>

#include <optional>

#include "common/desk_requests.h"
#include "common/station_action.h"

namespace kestrum {

class TMainApplication;

// A right click offers nothing (no cut, copy or paste, and no pop-up that would drop the grab).
void WithoutContextMenu(QWidget& AWidget);
// A masked edit: a filled circle for each character, no context menu.
QLineEdit* NewMaskedEdit(const char* AName, QWidget* AParent);
// A red (bold) status line, a window of its own so that its text can be read from outside.
QLabel* NewStatusLine(const char* AName, QWidget* AParent, bool ABold);
// Sets the line's text and names its window after it.
void SetStatusLine(QLabel& ALine, const QString& AText);

// The administrator's password panel: the logo, what to do, the masked edit
// and the error line under it.
class TPasswordPanel : public QFrame {
 public:
  static constexpr int kWidth = 340;
  static constexpr int kHeight = 150;

  explicit TPasswordPanel(QWidget* AParent);

  // Shows the service's verdict on the typed password (AWhat names the unlock
  // in the log): true when it was accepted and the form goes; otherwise the
  // error line tells why and the password is selected for another try.
  bool ShowVerdict(const std::optional<locallink::TUnlockOutcome>& AOutcome, const char* AWhat);

  QLineEdit* EditPassword;
  QLabel* lErrorText;
};

// "What do you want the computer to do?": log off, shut down or restart.
class TShutdownChoice : public QGroupBox {
 public:
  explicit TShutdownChoice(QWidget* AParent);

  TStationAction Chosen() const;
  // Gives the checked item the focus.
  void FocusChosen();

 private:
  QRadioButton* FLogOffItem;
  QRadioButton* FShutDownItem;
  QRadioButton* FRestartItem;
};

// The service carries out the action (StationDesk's own account may not) and
// judges it by its own state; the outcome is logged for AFormName.
void CarryOutLockFormAction(TMainApplication& AApplication, TStationAction AAction, const char* AFormName);

}  // namespace kestrum
