/*
 * Builds the widgets that the unlock and session-limit forms share and the two steps they both
 * take after a choice or a verdict. NewMaskedEdit and NewStatusLine set each control up
 * completely, so a form only places them. TPasswordPanel lays out its logo, texts, masked edit and
 * error line at fixed positions inside kWidth by kHeight. ShowVerdict passes the service's outcome
 * through ReactToUnlock and either reports that the form may go or shows the error and reselects
 * the password. CarryOutLockFormAction hands the chosen action to the application and logs what
 * came of it.
 */
#include "uimodule/unlock_panels.h"

#include <QFont>
#include <QPainter>

#include "common/logger.h"
#include "uimodule/dialog_window.h"
#include "uimodule/main_application.h"
#include "uimodule/product_logo.h"
#include "uimodule/unlock_rules.h"

namespace kestrum {

namespace {

constexpr int kLogoSize = 48;
// U+25CF, the filled circle.
constexpr int kMaskCharacter = 0x25CF;

}  // namespace

void WithoutContextMenu(QWidget& AWidget) { AWidget.setContextMenuPolicy(Qt::NoContextMenu); }

QLineEdit* NewMaskedEdit(const char* AName, QWidget* AParent) {
  auto* edit = new QLineEdit(AParent);
  edit->setObjectName(AName);
  edit->setEchoMode(QLineEdit::Password);
  edit->setStyleSheet(QString("lineedit-password-character: %1").arg(kMaskCharacter));
  WithoutContextMenu(*edit);
  return edit;
}

QLabel* NewStatusLine(const char* AName, QWidget* AParent, bool ABold) {
  auto* line = new QLabel(AParent);
  line->setObjectName(AName);
  line->setAttribute(Qt::WA_NativeWindow);
  line->setWordWrap(true);
  // The text comes from the service or the server, so it is shown literally and never read as
  // rich-text markup.
  line->setTextFormat(Qt::PlainText);
  QPalette red = line->palette();
  red.setColor(QPalette::WindowText, Qt::red);
  line->setPalette(red);
  QFont font = line->font();
  font.setBold(ABold);
  line->setFont(font);
  return line;
}

void SetStatusLine(QLabel& ALine, const QString& AText) {
  ALine.setText(AText);
  NameWindow(ALine, AText);
}

TPasswordPanel::TPasswordPanel(QWidget* AParent) : QFrame(AParent) {
  setObjectName("PasswordPanel");
  setFrameStyle(QFrame::Panel | QFrame::Raised);
  setLineWidth(2);
  resize(kWidth, kHeight);
  auto* logo = new QLabel(this);
  logo->setGeometry(12, 12, 48, 48);
  logo->setPixmap(SmallLogo());
  auto* locked = new QLabel("This workstation has been locked", this);
  QFont bold = locked->font();
  bold.setBold(true);
  locked->setFont(bold);
  locked->setGeometry(72, 12, 260, 18);
  auto* explain = new QLabel("To unlock workstation you must enter the correct password", this);
  explain->setWordWrap(true);
  explain->setGeometry(72, 32, 260, 32);
  auto* enter = new QLabel("Enter Password", this);
  enter->setGeometry(72, 70, 260, 18);
  EditPassword = NewMaskedEdit("EditPassword", this);
  EditPassword->setGeometry(72, 90, 256, 22);
  enter->setBuddy(EditPassword);
  lErrorText = NewStatusLine("lErrorText", this, false);
  // Width kWidth - 24 = 316 leaves a 12-pixel margin on each side, matching the logo's left edge
  // at 12.
  lErrorText->setGeometry(12, 116, kWidth - 24, 30);
}

TShutdownChoice::TShutdownChoice(QWidget* AParent) : QGroupBox("What do you want the computer to do?", AParent) {
  setObjectName("RadioShutdown");
  FLogOffItem = new QRadioButton("Log off", this);
  FShutDownItem = new QRadioButton("Shut down", this);
  FRestartItem = new QRadioButton("Restart", this);
  // The three items go at y 24, 52 and 80: each is 22 high with a 6-pixel gap.
  int top = 24;
  for (QRadioButton* item : {FLogOffItem, FShutDownItem, FRestartItem}) {
    item->setGeometry(24, top, 200, 22);
    top += 28;
  }
  // Log off is checked from the start, so Chosen returns Logoff unless the user picks another
  // item.
  FLogOffItem->setChecked(true);
}

TStationAction TShutdownChoice::Chosen() const {
  // Radio buttons that share a parent are exclusive in Qt, so at most one of these tests can hold.
  if (FRestartItem->isChecked()) return TStationAction::Restart;
  if (FShutDownItem->isChecked()) return TStationAction::Shutdown;
  return TStationAction::Logoff;
}

void TShutdownChoice::FocusChosen() {
  (FRestartItem->isChecked() ? FRestartItem : FShutDownItem->isChecked() ? FShutDownItem : FLogOffItem)->setFocus();
}

void CarryOutLockFormAction(TMainApplication& AApplication, TStationAction AAction, const char* AFormName) {
  const std::string name = StationActionName(AAction);
  TLogger::Fine(std::string(AFormName) + ": " + name);
  // A failed action is only logged: there is no retry, and the form stays as it is.
  const auto done = AApplication.DoStationAction(TActionReason::LockForm, AAction);
  if (!done) TLogger::Info(std::string(AFormName) + ": the service did not carry out " + name);
}

bool TPasswordPanel::ShowVerdict(const std::optional<locallink::TUnlockOutcome>& AOutcome, const char* AWhat) {
  // With no outcome, ReactToUnlock returns neither Hide nor an error, so the error line keeps its
  // previous text.
  if (!AOutcome) TLogger::Info(std::string(AWhat) + ": the service gave no verdict; the user may try again");
  const TUnlockReaction reaction = ReactToUnlock(AOutcome);
  // The edit is left untouched because the caller hides the form on true.
  if (reaction.Hide) return true;
  if (reaction.Error) SetStatusLine(*lErrorText, QString::fromStdString(*reaction.Error));
  // Selecting the text means the next keystroke replaces the rejected password.
  EditPassword->selectAll();
  EditPassword->setFocus();
  return false;
}

}  // namespace kestrum
