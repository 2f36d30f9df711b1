/*
 * Builds the custom logon dialog by hand: a caption strip, a white logo band and two stacked main
 * pages, one with the status line, the credentials or shutdown choice and their buttons, the other
 * with the usage agreement. A login click trims the name, disables the controls and calls the
 * application's DoCheckLogin. DecideLogin then sends the answer to the agreement page, to
 * CompleteLogin or to the status line, unless the form was hidden meanwhile, which the FHidings
 * counter shows. CompleteLogin hides the form, runs the plug-in's post-login step off the GUI
 * thread, asks for process_login after an accepted agreement and schedules the server's message.
 * showEvent and hideEvent reset the pages, fields and pending result, and SecondTick hides an idle
 * form.
 */
#include "uimodule/login_form.h"

#include <QApplication>
#include <QFont>
#include <QGroupBox>
#include <QKeyEvent>
#include <QPainter>
#include <QPixmap>
#include <QTimer>

#include <exception>

#include "common/authorize_plugin.h"
#include "common/logger.h"
#include "common/utils.h"
#include "uimodule/dialog_window.h"
#include "uimodule/gui_thread.h"
#include "uimodule/product_logo.h"

namespace kestrum {

namespace {

// The first pair indexes PageControl and the second indexes MainPageControl, so kCredentialsPage
// and kLoginPage are both 0 but refer to different stacks.
constexpr int kCredentialsPage = 0;
constexpr int kShutdownPage = 1;
constexpr int kLoginPage = 0;
constexpr int kAgreementPage = 1;

// The client area lies inside the border, under the caption strip.
constexpr int kClientLeft = kDialogBorder;
constexpr int kClientTop = kDialogBorder + kDialogCaptionHeight;
constexpr int kBandHeight = 80;
constexpr int kLogoWidth = 290;
constexpr int kLogoHeight = 76;
constexpr int kButtonWidth = 75;
constexpr int kButtonHeight = 25;
constexpr int kButtonTop = 128;  // in a page, under the band

const char* kLogOnCaption = "Log On to Kestrum";
const char* kShutdownCaption = "Shut down Windows";
const char* kMessageTitle = "Kestrum System";

// Spells the plug-in's post-login result for the log.
const char* TrueFalse(bool AValue) { return AValue ? "True" : "False"; }

// The station's logo.png, else the product's name on the white band, when the
// plug-in brings no logo.
QPixmap BuiltInLogo() {
  // A null pixmap from StationLogo falls through to drawing the product name on white.
  if (QPixmap station = StationLogo(QSize(kLogoWidth, kLogoHeight)); !station.isNull()) return station;
  QPixmap logo(kLogoWidth, kLogoHeight);
  logo.fill(Qt::white);
  QPainter painter(&logo);
  QFont font("Tahoma");
  font.setPixelSize(30);
  font.setBold(true);
  painter.setFont(font);
  painter.setPen(QColor(0, 84, 153));
  painter.drawText(logo.rect(), Qt::AlignCenter, "Kestrum Guard");
  return logo;
}

QPixmap Logo(const TAuthorizePlugin& APlugin) {
  // A logo that does not load as PNG is logged and replaced by the built-in one. Scaling keeps the
  // aspect ratio inside 290 by 76, so a logo may come out smaller, and the centred label places
  // it.
  if (const auto png = APlugin.LoginLogo()) {
    QPixmap logo;
    if (logo.loadFromData(png->data(), static_cast<uint>(png->size()), "PNG")) {
      return logo.scaled(kLogoWidth, kLogoHeight, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }
    TLogger::Info("The authorization plug-in's login logo is not a PNG; the built-in logo is shown");
  }
  return BuiltInLogo();
}

// All buttons share the row at kButtonTop. The lefts used (112, 196, 280) with a width of 75 leave
// 9 pixels between neighbours.
QPushButton* NewButton(const char* AText, const char* AName, QWidget* AParent, int ALeft) {
  auto* button = new QPushButton(AText, AParent);
  button->setObjectName(AName);
  button->setGeometry(ALeft, kButtonTop, kButtonWidth, kButtonHeight);
  // Enter presses the button that has the focus, else the page's default button.
  button->setAutoDefault(true);
  return button;
}

// No cut, copy or paste offered on a right click (and no pop-up that would drop the grab).
void WithoutContextMenu(QWidget& AWidget) { AWidget.setContextMenuPolicy(Qt::NoContextMenu); }

}  // namespace

// A refusal needs only one of the two checks to fail: SuccessServerAuth true with ResultCode 3 is
// still Refused. The agreement is offered only for an accepted check.
TLoginOutcome DecideLogin(const TAuthResult& AResult) {
  if (!AResult.SuccessServerAuth || AResult.ResultCode != 0) return TLoginOutcome::Refused;
  return AResult.ShowLicenseAgreement ? TLoginOutcome::Agreement : TLoginOutcome::LoggedIn;
}

TLoginForm::TLoginForm(TMainApplication& AApplication, const TAuthorizePlugin& APlugin, QWidget* AParent,
                       int AIdleSeconds)
    : QWidget(AParent), FApplication(AApplication), FPlugin(APlugin), FIdleSeconds(AIdleSeconds) {
  setObjectName("LoginForm");
  // Must come before CreateControls: the caption strip's width is taken from width().
  SetUpLockDialog(*this, kClientWidth, kClientHeight);
  CreateControls();
  // An application-wide filter, so key and mouse presses on any child reach eventFilter and reset
  // the idle count. The destructor removes it again so that qApp never calls into a destroyed
  // form.
  qApp->installEventFilter(this);
  hide();
}

TLoginForm::~TLoginForm() { qApp->removeEventFilter(this); }

void TLoginForm::CreateControls() {
  FCaption = NewCaptionStrip(*this);
  FCaption->setGeometry(kDialogBorder, kDialogBorder, width() - 2 * kDialogBorder, kDialogCaptionHeight);

  auto* client = new QWidget(this);
  client->setGeometry(kClientLeft, kClientTop, kClientWidth, kClientHeight);

  auto* band = new QWidget(client);
  band->setGeometry(0, 0, kClientWidth, kBandHeight);
  band->setAutoFillBackground(true);
  QPalette white = band->palette();
  white.setColor(QPalette::Window, Qt::white);
  band->setPalette(white);
  LogoImage = new QLabel(band);
  LogoImage->setObjectName("LogoImage");
  // Centres the logo in the band: (368 - 290) / 2 = 39 from the left and (80 - 76) / 2 = 2 from
  // the top.
  LogoImage->setGeometry((kClientWidth - kLogoWidth) / 2, (kBandHeight - kLogoHeight) / 2, kLogoWidth, kLogoHeight);
  LogoImage->setAlignment(Qt::AlignCenter);
  LogoImage->setPixmap(Logo(FPlugin));

  MainPageControl = new QStackedWidget(client);
  MainPageControl->setObjectName("MainPageControl");
  // The main pages fill what lies under the band: 243 - 80 = 163 pixels high.
  MainPageControl->setGeometry(0, kBandHeight, kClientWidth, kClientHeight - kBandHeight);

  // Page 0 of the main pages: the status line, the credentials or the shutdown choice, the buttons.
  auto* tabSheet3 = new QWidget(MainPageControl);
  tabSheet3->setObjectName("TabSheet3");
  lErrorText = new QLabel(tabSheet3);
  lErrorText->setObjectName("lErrorText");
  // Gives the status line its own native window, which SetStatus names after the text.
  lErrorText->setAttribute(Qt::WA_NativeWindow);
  lErrorText->setGeometry(8, 4, 351, 40);
  lErrorText->setAlignment(Qt::AlignCenter);
  lErrorText->setWordWrap(true);
  // Plain text, so markup in a server's error message is shown as typed rather than interpreted.
  lErrorText->setTextFormat(Qt::PlainText);
  lErrorText->setAutoFillBackground(true);
  lErrorText->setPalette(white);
  QFont bold = font();
  bold.setBold(true);
  lErrorText->setFont(bold);

  PageControl = new QStackedWidget(tabSheet3);
  PageControl->setObjectName("PageControl");
  // Sits under the status line (4 + 40 = 44) and ends at 126, just above the button row at 128.
  PageControl->setGeometry(0, 46, kClientWidth, 80);

  auto* tabSheet1 = new QWidget(PageControl);
  tabSheet1->setObjectName("TabSheet1");
  auto* userLabel = new QLabel("Username:", tabSheet1);
  userLabel->setGeometry(24, 8, 72, 22);
  EditLogin = new QLineEdit(tabSheet1);
  EditLogin->setObjectName("EditLogin");
  EditLogin->setGeometry(100, 8, 240, 22);
  userLabel->setBuddy(EditLogin);
  auto* passwordLabel = new QLabel("Password:", tabSheet1);
  passwordLabel->setGeometry(24, 40, 72, 22);
  EditPassword = new QLineEdit(tabSheet1);
  EditPassword->setObjectName("EditPassword");
  EditPassword->setGeometry(100, 40, 240, 22);
  EditPassword->setEchoMode(QLineEdit::Password);
  EditPassword->setStyleSheet("lineedit-password-character: 42");
  passwordLabel->setBuddy(EditPassword);
  for (QLineEdit* edit : {EditLogin, EditPassword}) {
    WithoutContextMenu(*edit);
    // textEdited fires only on user edits, so the clear() calls elsewhere do not reset the status
    // line.
    QObject::connect(edit, &QLineEdit::textEdited, [this] { EditChange(); });
  }

  auto* tabSheet2 = new QWidget(PageControl);
  tabSheet2->setObjectName("TabSheet2");
  // The three radio buttons share this box as parent, which makes them mutually exclusive.
  auto* radioShutdown = new QGroupBox("What do you want the computer to do?", tabSheet2);
  radioShutdown->setObjectName("RadioShutdown");
  radioShutdown->setGeometry(16, 2, 336, 74);
  FLogOffItem = new QRadioButton("Log off", radioShutdown);
  FShutDownItem = new QRadioButton("Shut down", radioShutdown);
  FRestartItem = new QRadioButton("Restart", radioShutdown);
  int left = 16;
  for (QRadioButton* item : {FLogOffItem, FShutDownItem, FRestartItem}) {
    // Places the items at x = 16, 124 and 232.
    item->setGeometry(left, 32, 100, 24);
    left += 108;
  }
  // The order of adding gives the indices: credentials 0 and shutdown 1, matching the constants
  // above. The main pages at the end follow the same rule.
  PageControl->addWidget(tabSheet1);
  PageControl->addWidget(tabSheet2);

  LoginButton = NewButton("OK", "LoginButton", tabSheet3, 112);
  CancelButton = NewButton("Cancel", "CancelButton", tabSheet3, 196);
  ShutdownButton = NewButton("Shutdown", "ShutdownButton", tabSheet3, 280);
  LoginButton->setDefault(true);
  QObject::connect(LoginButton, &QPushButton::clicked, [this] { LoginButtonClick(); });
  QObject::connect(CancelButton, &QPushButton::clicked, [this] { CancelButtonClick(); });
  // Only switches the page; nothing is sent until OK is pressed on the shutdown page.
  QObject::connect(ShutdownButton, &QPushButton::clicked, [this] { ShowPage(kShutdownPage); });

  // Page 1 of the main pages: the usage agreement.
  auto* tabSheet4 = new QWidget(MainPageControl);
  tabSheet4->setObjectName("TabSheet4");
  MemoUA = new QPlainTextEdit(tabSheet4);
  MemoUA->setObjectName("MemoUA");
  MemoUA->setGeometry(8, 4, 351, 118);
  MemoUA->setReadOnly(true);
  MemoUA->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  WithoutContextMenu(*MemoUA);
  AcceptButton = NewButton("Accept", "AcceptButton", tabSheet4, 196);
  DeclineButton = NewButton("Decline", "DeclineButton", tabSheet4, 280);
  AcceptButton->setDefault(true);
  QObject::connect(AcceptButton, &QPushButton::clicked, [this] { AcceptButtonClick(); });
  QObject::connect(DeclineButton, &QPushButton::clicked, [this] { DeclineButtonClick(); });

  MainPageControl->addWidget(tabSheet3);
  MainPageControl->addWidget(tabSheet4);
  // Sets the first caption and, through SetCaption, the window's name.
  SetCaption(kLogOnCaption);
}

void TLoginForm::SetCaption(const QString& AText) {
  FCaption->setText(AText);
  // The display knows the form by its caption.
  NameWindow(*this, AText);
}

QString TLoginForm::LoginScreenMessage() const {
  // Read from the settings on every call, so a changed message shows at the next status reset.
  return QString::fromStdString(FApplication.Settings().LoginScreenMessage());
}

void TLoginForm::SetStatus(const QString& AText) {
  lErrorText->setText(AText);
  // The status line is a window of its own, named after its text, so that it can be read from outside.
  NameWindow(*lErrorText, AText);
}

void TLoginForm::SetSwitches(const std::vector<locallink::TUISwitch>& ASwitches) {
  // Starting from false means a missing switch turns the option off. When the name appears more
  // than once, the last entry wins. The value takes effect at the next showEvent.
  FLogoffOption = false;
  for (const auto& item : ASwitches) {
    if (item.Name == "EnableLogoffOption") FLogoffOption = item.Value == "1";
  }
}

void TLoginForm::ShowOnTop() {
  // Only a hidden form is cleared and refocused. A form already on screen keeps what was typed but
  // is still re-centred and raised, and its idle count restarts.
  if (isHidden()) {
    Spaced = false;
    show();
    EditLogin->clear();
    EditPassword->clear();
    EditLogin->setFocus();
  }
  CentreOnPrimaryScreen(*this);
  raise();
  FUnlockSecond = 0;
}

void TLoginForm::ShowPage(int APageIndex) {
  PageControl->setCurrentIndex(APageIndex);
  ShutdownButton->setVisible(APageIndex == kCredentialsPage);
  SetCaption(APageIndex == kCredentialsPage ? kLogOnCaption : kShutdownCaption);
  if (APageIndex == kCredentialsPage) {
    SetStatus(LoginScreenMessage());
    EditLogin->clear();
    EditPassword->clear();
    EditLogin->setFocus();
  } else {
    (FLogOffItem->isChecked() ? FLogOffItem : FShutDownItem->isChecked() ? FShutDownItem : FRestartItem)->setFocus();
  }
}

void TLoginForm::EnableControls(bool AValue) {
  // Covers the controls of both main pages; the radio buttons are left as they are.
  for (QWidget* control : std::initializer_list<QWidget*>{LoginButton, CancelButton, ShutdownButton, EditLogin,
                                                          EditPassword, AcceptButton, DeclineButton}) {
    control->setEnabled(AValue);
  }
}

void TLoginForm::SecondTick(int AMult) {
  // SecondTick comes AMult times a second, so the idle limit is scaled by AMult: 60 s at 5 ticks a
  // second gives 300.
  if (DialogIdleTick(*this, FRequestRunning, FIdleSeconds * AMult, FUnlockSecond)) {
    TLogger::Fine("Login form: hidden after a time without input");
    hide();
  }
}

void TLoginForm::LoginButtonClick() {
  // Still needed while the buttons are disabled, because keyPressEvent calls this for Enter.
  if (FRequestRunning) return;
  if (PageControl->currentIndex() == kShutdownPage) {
    CarryOutShutdownChoice();
    return;
  }
  CheckLogin();
}

void TLoginForm::CheckLogin() {
  const std::string user = Trim(EditLogin->text().toStdString());
  // A blank or all-space name is refused on the spot, without asking the service.
  if (user.empty()) {
    SetStatus("Please enter user name");
    return;
  }
  SetStatus("Connecting to the server. Please wait...");
  // Disabling the controls takes the focus away, so the focused widget is noted here and given the
  // focus back after the answer.
  QWidget* focused = focusWidget();
  EnableControls(false);
  FRequestRunning = true;
  // hideEvent increments FHidings, so a changed value shows that the form was hidden while the
  // check ran.
  const unsigned hidings = FHidings;
  TAuthResult result;
  // "ma" stays false: the service checks the cached accounts itself.
  FApplication.DoCheckLogin(user, EditPassword->text().toStdString(), result, {}, false);
  FRequestRunning = false;
  EnableControls(true);
  if (hidings != FHidings || isHidden()) {
    TLogger::Fine("Login form: the answer came after the form was hidden; it is dropped");
    return;
  }
  if (focused != nullptr) focused->setFocus();
  switch (DecideLogin(result)) {
    case TLoginOutcome::Agreement:
      MemoUA->setPlainText(QString::fromStdString(result.LicenseAgreement));
      TLogger::Fine("License agreement: " + result.LicenseAgreement);
      // Kept for AcceptButtonClick. hideEvent drops it, so an agreement cannot be accepted after
      // the form was closed and reopened.
      FPending = result;
      FPendingUser = user;
      MainPageControl->setCurrentIndex(kAgreementPage);
      AcceptButton->setFocus();
      break;
    case TLoginOutcome::LoggedIn:
      SetStatus(LoginScreenMessage());
      // false: a direct login sends no process_login; only an accepted agreement does.
      CompleteLogin(result, user, false);
      break;
    case TLoginOutcome::Refused:
      SetStatus(QString::fromStdString(result.ErrorMessage));
      break;
  }
}

void TLoginForm::AcceptButtonClick() {
  // Without a pending result, for example on a second Accept after the first was used, nothing
  // happens.
  if (FRequestRunning || !FPending) return;
  const TAuthResult result = *FPending;
  const std::string user = FPendingUser;
  // Cleared before CompleteLogin, so the same result is never completed twice.
  FPending.reset();
  CompleteLogin(result, user, true);
}

void TLoginForm::DeclineButtonClick() {
  if (FRequestRunning) return;
  TLogger::Fine("Login form: the agreement was declined");
  // Hiding is the whole decline: hideEvent discards the pending result and returns to the login
  // page.
  hide();
}

void TLoginForm::CancelButtonClick() {
  if (FRequestRunning) return;
  // On the shutdown page Cancel goes back to the credentials; on the credentials page it closes
  // the form.
  if (PageControl->currentIndex() == kShutdownPage) {
    ShowPage(kCredentialsPage);
  } else {
    hide();
  }
}

void TLoginForm::CompleteLogin(const TAuthResult& AResult, const std::string& AUserName, bool AProcessLogin) {
  FApplication.SetCustomUserLogginned(true);
  hide();
  // Set while the plug-in step and process_login run, so clicks and Enter are ignored, and a form
  // shown meanwhile comes up with its controls disabled.
  FRequestRunning = true;
  // The plug-in receives the server's user id and the typed name, separated by a space.
  PostLoginAction(AResult.UserID + " " + AUserName);
  // The server's user id, not the typed name: the service matches it against
  // the check it answered.
  if (AProcessLogin) {
    FApplication.DoProcessLogin(AResult.UserID, {}, AResult.SessionLimit, AResult.AlertInterval, AResult.HideTimer);
  }
  FRequestRunning = false;
  // A message made only of spaces is not shown.
  if (!Trim(AResult.ErrorMessage).empty()) ShowDelayedMessage(AResult.ErrorMessage);
}

void TLoginForm::PostLoginAction(const std::string& AText) {
  TLogger::Fine("Post action parameters " + AText);
  std::optional<bool> result;
  // The plug-in's code may take its time: never on the GUI thread.
  try {
    // An exception from the plug-in's step is logged and ends the step. An empty result means the
    // plug-in has no such function, and is logged at a finer level.
    TGuiThread::RunOffGui([&] { result = FPlugin.DoPostLoginAction(AText); });
  } catch (const std::exception& e) {
    TLogger::Warning(std::string("Post action failed - ") + e.what());
    return;
  }
  if (!result) {
    TLogger::Finer("function 'DoPostLoginAction' not found");
    return;
  }
  TLogger::Fine(std::string("Post action result - ") + TrueFalse(*result));
}

void TLoginForm::ShowDelayedMessage(const std::string& AText) {
  // StationDesk cannot open a message box of the system in the session: the
  // text goes to its own message dialog, which comes up over the cover.
  QTimer::singleShot(kDelayedMessageMs, this, [this, AText] {
    TLogger::Fine("Login message: " + AText);
    FApplication.AddEmergencyMessage(kMessageTitle, AText, std::string(), 0);
  });
}

void TLoginForm::CarryOutShutdownChoice() {
  FRequestRunning = true;
  EnableControls(false);
  // Log off is done only if it is also enabled. Otherwise Restart decides, and anything else,
  // including a checked but disabled Log off, shuts down.
  if (FLogOffItem->isChecked() && FLogOffItem->isEnabled()) {
    TLogger::Fine("Login form: log off");
    FApplication.DoLogoffSession();
  } else {
    const bool restart = FRestartItem->isChecked();
    TLogger::Fine(restart ? "Login form: restart" : "Login form: shut down");
    bool done = false;
    // The service does it: StationDesk's own account may not.
    TGuiThread::RunOffGui([&] { done = FApplication.DoShutdownStation(restart); });
    if (!done) TLogger::Info(restart ? "The station could not be restarted" : "The station could not be shut down");
  }
  FRequestRunning = false;
  EnableControls(true);
  // The form hides after any choice, including a failed shutdown, which is only logged.
  hide();
}

void TLoginForm::EditChange() {
  SetStatus(LoginScreenMessage());
  // The space bar that brought the form up does not stay in the name.
  if (!Spaced && EditLogin->text() == " ") EditLogin->clear();
  Spaced = true;
}

bool TLoginForm::eventFilter(QObject* AWatched, QEvent* AEvent) {
  if (AEvent->type() == QEvent::KeyPress || AEvent->type() == QEvent::MouseButtonPress) {
    auto* widget = qobject_cast<QWidget*>(AWatched);
    // Only presses on this form or its descendants restart the idle count. The event is passed on
    // unchanged.
    if (widget != nullptr && (widget == this || isAncestorOf(widget))) FUnlockSecond = 0;
  }
  return QWidget::eventFilter(AWatched, AEvent);
}

void TLoginForm::showEvent(QShowEvent* AEvent) {
  QWidget::showEvent(AEvent);
  // Every showing starts on the login page with the credentials.
  MainPageControl->setCurrentIndex(kLoginPage);
  // A form shown while a request still runs keeps its controls disabled.
  EnableControls(!FRequestRunning);
  ShowPage(kCredentialsPage);
  FLogOffItem->setEnabled(FLogoffOption);
  (FLogoffOption ? FLogOffItem : FShutDownItem)->setChecked(true);
  FUnlockSecond = 0;
}

void TLoginForm::hideEvent(QHideEvent* AEvent) {
  // Counted before anything else, so a check that is still running sees the hiding when it
  // returns.
  ++FHidings;
  Spaced = false;
  EditPassword->clear();
  FPending.reset();
  FPendingUser.clear();
  MainPageControl->setCurrentIndex(kLoginPage);
  // Also restores the logon caption, which SetCaption uses as the window's name.
  if (PageControl->currentIndex() != kCredentialsPage) ShowPage(kCredentialsPage);
  FUnlockSecond = 0;
  QWidget::hideEvent(AEvent);
}

void TLoginForm::keyPressEvent(QKeyEvent* AEvent) {
  // Enter and Escape follow the visible main page: Accept and Decline on the agreement, OK and
  // Cancel otherwise. Other keys go to the base class.
  const bool agreement = MainPageControl->currentIndex() == kAgreementPage;
  switch (AEvent->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
      agreement ? AcceptButtonClick() : LoginButtonClick();
      return;
    case Qt::Key_Escape:
      agreement ? DeclineButtonClick() : CancelButtonClick();
      return;
    default:
      QWidget::keyPressEvent(AEvent);
  }
}

void TLoginForm::paintEvent(QPaintEvent* AEvent) {
  QWidget::paintEvent(AEvent);
  // The border is painted after the base paint, so it lies on top.
  PaintDialogBorder(*this);
}

}  // namespace kestrum
