/*
 * Builds the session-limit dialog as three stacked pages in TSLPage order: Waiting, Password and
 * Shutdown. Page() and ShowPage() convert between that order and the stack index. Each showing
 * returns the form to the waiting page and starts a one-second timer. The timer hides the form
 * once the application says the check is no longer wanted. Unlock and shutdown run as direct calls
 * with FRequestRunning set and the controls disabled. FHidings counts hides, so a verdict that
 * arrives after the form was hidden during the call is dropped.
 */
#include "uimodule/sl_unlock_form.h"

#include <QApplication>
#include <QFont>
#include <QKeyEvent>

#include "common/logger.h"
#include "uimodule/dialog_window.h"
#include "uimodule/main_application.h"
#include "uimodule/product_logo.h"
#include "uimodule/running_bricks.h"
#include "uimodule/unlock_panels.h"

namespace kestrum {

namespace {

constexpr int kClientLeft = kDialogBorder;
// The client area starts inside the border and below the caption strip.
constexpr int kClientTop = kDialogBorder + kDialogCaptionHeight;
constexpr int kButtonTop = 174;
constexpr int kButtonWidth = 90;
constexpr int kButtonHeight = 25;

// Every button on every page sits in the same row and has the same size; only the left edge
// differs.
QPushButton* NewButton(const char* AText, const char* AName, QWidget* AParent, int ALeft) {
  auto* button = new QPushButton(AText, AParent);
  button->setObjectName(AName);
  button->setGeometry(ALeft, kButtonTop, kButtonWidth, kButtonHeight);
  button->setAutoDefault(true);
  return button;
}

}  // namespace

// The form is created hidden. Its timer is set up here but started only by showEvent and stopped
// by hideEvent.
TSLUnlockForm::TSLUnlockForm(TMainApplication& AApplication, QWidget* AParent)
    : QWidget(AParent), FApplication(AApplication) {
  setObjectName("SLUnlockForm");
  SetUpLockDialog(*this, kClientWidth, kClientHeight);
  CreateControls();
  FTimer.setInterval(kTimerMs);
  QObject::connect(&FTimer, &QTimer::timeout, this, [this] { TimerTick(); });
  hide();
}

void TSLUnlockForm::CreateControls() {
  FCaption = NewCaptionStrip(*this);
  FCaption->setGeometry(kDialogBorder, kDialogBorder, width() - 2 * kDialogBorder, kDialogCaptionHeight);
  PageControl = new QStackedWidget(this);
  PageControl->setObjectName("PageControl");
  PageControl->setGeometry(kClientLeft, kClientTop, kClientWidth, kClientHeight);

  // Page 0, on white: waiting for the service's check.
  auto* waitingPage = new QWidget(PageControl);
  waitingPage->setObjectName("TabSheetWaiting");
  waitingPage->setAutoFillBackground(true);
  QPalette white = waitingPage->palette();
  white.setColor(QPalette::Window, Qt::white);
  waitingPage->setPalette(white);
  auto* logo = new QLabel(waitingPage);
  logo->setGeometry(16, 16, 48, 48);
  logo->setPixmap(SmallLogo());
  auto* authenticating = new QLabel(kAuthenticatingText, waitingPage);
  authenticating->setObjectName("AuthenticatingLabel");
  QPalette red = authenticating->palette();
  red.setColor(QPalette::WindowText, Qt::red);
  authenticating->setPalette(red);
  QFont bold = authenticating->font();
  bold.setBold(true);
  bold.setPointSize(11);
  authenticating->setFont(bold);
  authenticating->setGeometry(80, 24, 270, 30);
  Animate = new TRunningBricks(waitingPage);
  Animate->setGeometry(40, 90, kClientWidth - 80, 18);
  ManualUnlockButton = NewButton("Manual Unlock", "ManualUnlockButton", waitingPage, kClientWidth - 100);
  // The waiting page's only way onward is the password page.
  QObject::connect(ManualUnlockButton, &QPushButton::clicked, [this] { ShowPage(TSLPage::Password); });

  // Page 1: the administrator's password.
  auto* passwordPage = new QWidget(PageControl);
  passwordPage->setObjectName("TabSheetPassword");
  FPasswordPanel = new TPasswordPanel(passwordPage);
  FPasswordPanel->move((kClientWidth - TPasswordPanel::kWidth) / 2, 10);
  QObject::connect(FPasswordPanel->EditPassword, &QLineEdit::textEdited,
                   [this] { SetStatusLine(*FPasswordPanel->lErrorText, QString()); });
  ShutdownButton = NewButton("Shutdown", "ShutdownButton", passwordPage, 10);
  UnlockButton = NewButton("Unlock", "UnlockButton", passwordPage, 160);
  CancelButton = NewButton("Cancel", "CancelButton", passwordPage, 260);
  QObject::connect(ShutdownButton, &QPushButton::clicked, [this] {
    // The shutdown page cannot be reached while a request runs or while the service's switch hides
    // the button.
    if (!FRequestRunning && !HideShutdownButton) ShowPage(TSLPage::Shutdown);
  });
  QObject::connect(UnlockButton, &QPushButton::clicked, [this] { UnlockButtonClick(); });
  QObject::connect(CancelButton, &QPushButton::clicked, [this] {
    if (!FRequestRunning) ShowPage(TSLPage::Waiting);
  });

  // Page 2: log off, shut down or restart.
  auto* shutdownPage = new QWidget(PageControl);
  shutdownPage->setObjectName("TabSheetShutdown");
  RadioShutdown = new TShutdownChoice(shutdownPage);
  RadioShutdown->setGeometry(10, 10, kClientWidth - 20, 120);
  ShutdownOkButton = NewButton("Shutdown", "ShutdownOkButton", shutdownPage, 160);
  ShutdownCancelButton = NewButton("Cancel", "ShutdownCancelButton", shutdownPage, 260);
  QObject::connect(ShutdownOkButton, &QPushButton::clicked, [this] { CarryOutShutdownChoice(); });
  QObject::connect(ShutdownCancelButton, &QPushButton::clicked, [this] {
    if (!FRequestRunning) ShowPage(TSLPage::Password);
  });

  // The order of adding fixes the indices 0, 1 and 2 to match TSLPage; reordering would make
  // Page() and ShowPage() disagree with the visible page.
  PageControl->addWidget(waitingPage);
  PageControl->addWidget(passwordPage);
  PageControl->addWidget(shutdownPage);
  // Sets the caption and starts the animation even before the first showing.
  ShowPage(TSLPage::Waiting);
}

void TSLUnlockForm::SetCaption(const QString& AText) {
  FCaption->setText(AText);
  NameWindow(*this, AText);
}

void TSLUnlockForm::SetSwitches(const std::vector<locallink::TUISwitch>& ASwitches) {
  // Reset on each call, so a list without the switch shows the button again; any value other than
  // "1" also counts as not hidden.
  HideShutdownButton = false;
  for (const auto& item : ASwitches) {
    if (item.Name == "HideShutdownButton") HideShutdownButton = item.Value == "1";
  }
  ShutdownButton->setVisible(!HideShutdownButton);
}

void TSLUnlockForm::ShowOnTop() {
  // show() only when hidden, so a visible form is not thrown back to the waiting page by
  // showEvent. Centring and raising happen on every call.
  if (isHidden()) show();
  CentreOnPrimaryScreen(*this);
  raise();
}

void TSLUnlockForm::ShowPage(TSLPage APage) {
  PageControl->setCurrentIndex(static_cast<int>(APage));
  SetCaption(QString::fromStdString(SLPageCaption(APage)));
  switch (APage) {
    case TSLPage::Waiting:
      // From its first frame each time the page comes up.
      Animate->Stop();
      Animate->Start();
      ManualUnlockButton->setFocus();
      break;
    case TSLPage::Password:
      Animate->Stop();
      // The password is cleared each time the page comes up, so it is never kept from an earlier
      // attempt.
      FPasswordPanel->EditPassword->clear();
      SetStatusLine(*FPasswordPanel->lErrorText, QString());
      FPasswordPanel->EditPassword->setFocus();
      break;
    case TSLPage::Shutdown:
      Animate->Stop();
      RadioShutdown->FocusChosen();
      break;
  }
}

void TSLUnlockForm::TimerTick() {
  // Any one of the three conditions hides the form; hideEvent then stops this timer.
  if (FApplication.CustomAuthentificationEnabled() || !FApplication.EnableSessionLimit() ||
      FApplication.SLUserChecked()) {
    TLogger::Fine("Session-limit form: the session's check is no longer wanted; hidden");
    hide();
  }
}

// Every input and button on all three pages is covered; the shutdown choice itself is not in the
// list.
void TSLUnlockForm::EnableControls(bool AValue) {
  for (QWidget* control : std::initializer_list<QWidget*>{ManualUnlockButton, FPasswordPanel->EditPassword,
                                                          ShutdownButton, UnlockButton, CancelButton,
                                                          ShutdownOkButton, ShutdownCancelButton}) {
    control->setEnabled(AValue);
  }
}

void TSLUnlockForm::UnlockButtonClick() {
  // This stops a second Enter or click from starting another unlock while the first is still under
  // way.
  if (FRequestRunning) return;
  QLineEdit& edit = *FPasswordPanel->EditPassword;
  FRequestRunning = true;
  // Disabled controls give up the focus: it comes back to the edit below.
  EnableControls(false);
  // The count before the call; hideEvent raises it.
  const unsigned hidings = FHidings;
  const auto outcome = FApplication.DoUnlockSL(edit.text().toStdString());
  FRequestRunning = false;
  EnableControls(true);
  // If the form was hidden meanwhile, for example by TimerTick, the verdict is dropped. For
  // instance, with FHidings at 2 before the call and 3 after, the method returns without showing
  // it.
  if (hidings != FHidings || isHidden()) return;
  // A verdict that ShowVerdict accepts closes the form; otherwise the panel keeps it open for
  // another try.
  if (FPasswordPanel->ShowVerdict(outcome, "Session-limit unlock")) hide();
}

// The form is hidden after the action whatever its outcome.
void TSLUnlockForm::CarryOutShutdownChoice() {
  if (FRequestRunning) return;
  FRequestRunning = true;
  EnableControls(false);
  CarryOutLockFormAction(FApplication, RadioShutdown->Chosen(), "Session-limit form");
  FRequestRunning = false;
  EnableControls(true);
  hide();
}

void TSLUnlockForm::showEvent(QShowEvent* AEvent) {
  QWidget::showEvent(AEvent);
  // A form shown again while a request still runs keeps its controls disabled.
  EnableControls(!FRequestRunning);
  // Every showing starts on the waiting page with the animation from its first frame.
  ShowPage(TSLPage::Waiting);
  FTimer.start();
}

void TSLUnlockForm::hideEvent(QHideEvent* AEvent) {
  // The count that UnlockButtonClick compares, so a request begun before this hide is treated as
  // stale.
  ++FHidings;
  FTimer.stop();
  Animate->Stop();
  // The password is not kept while the form is hidden.
  FPasswordPanel->EditPassword->clear();
  QWidget::hideEvent(AEvent);
}

void TSLUnlockForm::keyPressEvent(QKeyEvent* AEvent) {
  const bool enter = AEvent->key() == Qt::Key_Return || AEvent->key() == Qt::Key_Enter;
  const bool escape = AEvent->key() == Qt::Key_Escape;
  // Keys other than Enter and Escape go to the normal handling.
  if (!enter && !escape) {
    QWidget::keyPressEvent(AEvent);
    return;
  }
  switch (Page()) {
    case TSLPage::Waiting:
      // Escape does nothing on the waiting page; there is no page to go back to.
      if (enter) ManualUnlockButton->click();
      break;
    case TSLPage::Password:
      (enter ? UnlockButton : CancelButton)->click();
      break;
    case TSLPage::Shutdown:
      (enter ? ShutdownOkButton : ShutdownCancelButton)->click();
      break;
  }
}

void TSLUnlockForm::paintEvent(QPaintEvent* AEvent) {
  QWidget::paintEvent(AEvent);
  // The border is painted after the base class, so it lies over the background.
  PaintDialogBorder(*this);
}

}  // namespace kestrum
