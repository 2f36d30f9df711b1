/*
 * Builds the unlock dialog from four stacked pages in TUnlockPage order: Password, Shutdown,
 * StartClass and ClassInProgress. The pages share one row of Shutdown, Unlock and Cancel buttons,
 * whose texts and visibility come from UnlockPageLook. Enter and the Unlock button dispatch on the
 * current page. Every service call goes through RunRequest, which disables the controls, runs the
 * call directly and returns false if the form was hidden meanwhile. The lock form's SecondTick
 * hides the form after a spell without input, and an application-wide event filter restarts that
 * count on presses inside the form. On a start-class station each showing asks for the class state
 * once the form is on screen.
 */
#include "uimodule/unlock_form.h"

#include <QApplication>
#include <QFont>
#include <QKeyEvent>
#include <QPointer>
#include <QRegularExpressionValidator>
#include <QTimer>

#include "common/logger.h"
#include "uimodule/dialog_window.h"
#include "uimodule/main_application.h"
#include "uimodule/product_logo.h"
#include "uimodule/unlock_panels.h"

namespace kestrum {

namespace {

constexpr int kClientLeft = kDialogBorder;
// The client area starts inside the border and below the caption strip.
constexpr int kClientTop = kDialogBorder + kDialogCaptionHeight;
constexpr int kPagesHeight = 200;
// The pages are 200 high, so the shared button row at 206 sits just below them inside the client
// widget.
constexpr int kButtonTop = 206;
constexpr int kButtonWidth = 75;
constexpr int kButtonHeight = 25;
// The faculty ID edit and the faculty list take the same place.
constexpr int kFacultyLeft = 160;
constexpr int kFacultyTop = 86;
constexpr int kFacultyWidth = 190;

// ATop lets the same helper place the shared row and the End Class button, which sits at 100 on
// its page.
QPushButton* NewButton(const char* AText, const char* AName, QWidget* AParent, int ALeft, int ATop) {
  auto* button = new QPushButton(AText, AParent);
  button->setObjectName(AName);
  button->setGeometry(ALeft, ATop, kButtonWidth, kButtonHeight);
  // Enter presses the button that has the focus, else the form's main button.
  button->setAutoDefault(true);
  return button;
}

// A plain label at a fixed place, returned so that callers can set word wrap or a buddy.
QLabel* NewText(const char* AText, QWidget* AParent, const QRect& AGeometry) {
  auto* label = new QLabel(AText, AParent);
  label->setGeometry(AGeometry);
  return label;
}

// The same logo and position on both class pages.
QLabel* NewLogo(QWidget* AParent) {
  auto* logo = new QLabel(AParent);
  logo->setObjectName("Image");
  logo->setGeometry(8, 8, 48, 48);
  logo->setPixmap(SmallLogo());
  return logo;
}

// Only digits (Backspace deletes as ever).
void DigitsOnly(QLineEdit& AEdit) {
  // The pattern accepts the empty text and any run of digits, and the length limit keeps it to two
  // digits at most; no range such as 0–23 is checked here.
  AEdit.setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), &AEdit));
  AEdit.setMaxLength(2);
}

}  // namespace

// FIdleSeconds is the base of the idle limit that SecondTick passes on.
TUnlockForm::TUnlockForm(TMainApplication& AApplication, QWidget* AParent, int AIdleSeconds)
    : QWidget(AParent), FApplication(AApplication), FIdleSeconds(AIdleSeconds) {
  setObjectName("UnlockForm");
  SetUpLockDialog(*this, kClientWidth, kClientHeight);
  CreateControls();
  // The filter is installed on the application, not on this form, so presses on any child are
  // seen; eventFilter narrows them down to this form.
  qApp->installEventFilter(this);
  hide();
}

// The application outlives the form, so the filter is removed here; otherwise the application
// would keep calling into a destroyed object.
TUnlockForm::~TUnlockForm() { qApp->removeEventFilter(this); }

void TUnlockForm::CreateControls() {
  FCaption = NewCaptionStrip(*this);
  FCaption->setGeometry(kDialogBorder, kDialogBorder, width() - 2 * kDialogBorder, kDialogCaptionHeight);

  // The pages and buttons are placed relative to this client widget, not the framed form.
  auto* client = new QWidget(this);
  client->setGeometry(kClientLeft, kClientTop, kClientWidth, kClientHeight);
  PageControl = new QStackedWidget(client);
  PageControl->setObjectName("PageControl");
  PageControl->setGeometry(0, 0, kClientWidth, kPagesHeight);

  auto* passwordPage = new QWidget(PageControl);
  passwordPage->setObjectName("TabSheetPassword");
  FPasswordPanel = new TPasswordPanel(passwordPage);
  FPasswordPanel->move((kClientWidth - TPasswordPanel::kWidth) / 2, 10);
  QObject::connect(FPasswordPanel->EditPassword, &QLineEdit::textEdited,
                   [this] { EditChange(*FPasswordPanel->EditPassword, *FPasswordPanel->lErrorText); });

  auto* shutdownPage = new QWidget(PageControl);
  shutdownPage->setObjectName("TabSheetShutdown");
  RadioShutdown = new TShutdownChoice(shutdownPage);
  RadioShutdown->setGeometry(10, 10, kClientWidth - 20, 120);

  // The order of adding fixes the stack indices to match TUnlockPage; Page(), ShowPage() and
  // FacultyChoice() all rely on it.
  PageControl->addWidget(passwordPage);
  PageControl->addWidget(shutdownPage);
  PageControl->addWidget(CreateStartClassPage());
  PageControl->addWidget(CreateClassInProgressPage());

  ShutdownButton = NewButton("Shutdown", "ShutdownButton", client, 10, kButtonTop);
  UnlockButton = NewButton("Unlock", "UnlockButton", client, 190, kButtonTop);
  CancelButton = NewButton("Cancel", "CancelButton", client, 275, kButtonTop);
  UnlockButton->setDefault(true);
  QObject::connect(ShutdownButton, &QPushButton::clicked, [this] { ShutdownButtonClick(); });
  QObject::connect(UnlockButton, &QPushButton::clicked, [this] { UnlockButtonClick(); });
  QObject::connect(CancelButton, &QPushButton::clicked, [this] { CancelButtonClick(); });
  // A starting page only; showEvent and hideEvent choose again from the switches.
  ShowPage(TUnlockPage::Password);
}

QWidget* TUnlockForm::CreateStartClassPage() {
  auto* page = new QWidget(PageControl);
  page->setObjectName("TabSheetStartClass");
  NewLogo(page);
  auto* text = NewText(
      "This station is designated for Faculty only. To log on to this station, you must enter your valid Faculty "
      "ID and your class End Time.",
      page, QRect(64, 6, 288, 44));
  text->setWordWrap(true);
  // The status line shows both errors and results of the start-class exchange.
  StartClassErrorLabel = NewStatusLine("StartClassErrorLabel", page, true);
  StartClassErrorLabel->setGeometry(64, 52, 288, 30);

  auto* facultyLabel = NewText("Faculty ID", page, QRect(64, kFacultyTop + 2, 90, 20));
  EditFacultyId = NewMaskedEdit("EditFacultyId", page);
  EditFacultyId->setGeometry(kFacultyLeft, kFacultyTop, kFacultyWidth, 22);
  facultyLabel->setBuddy(EditFacultyId);
  // A list on the form, not a drop-down: a pop-up would take the input from the lock's grabs.
  ComboFaculty = new QListWidget(page);
  ComboFaculty->setObjectName("ComboFaculty");
  ComboFaculty->setGeometry(kFacultyLeft, kFacultyTop, kFacultyWidth, 64);
  ComboFaculty->setSelectionMode(QAbstractItemView::SingleSelection);
  WithoutContextMenu(*ComboFaculty);
  ComboFaculty->hide();
  // Picking another faculty member clears the error and counts as input for the idle timeout.
  QObject::connect(ComboFaculty, &QListWidget::currentRowChanged, [this] {
    SetStatusLine(*StartClassErrorLabel, QString());
    FUnlockSecond = 0;
  });

  NewText("Class End Time (hh:mm)", page, QRect(64, 160, 140, 20));
  EditHour = new QLineEdit(page);
  EditHour->setObjectName("EditHour");
  EditHour->setGeometry(210, 158, 36, 22);
  // The hour and minute each hold at most two digits; the class end time is checked in
  // CheckStartClass.
  DigitsOnly(*EditHour);
  WithoutContextMenu(*EditHour);
  NewText(":", page, QRect(250, 160, 8, 20));
  // The minute box keeps its standard context menu.
  EditMinute = new QLineEdit(page);
  EditMinute->setObjectName("EditMinute");
  EditMinute->setGeometry(260, 158, 36, 22);
  DigitsOnly(*EditMinute);
  // Each lambda captures its own edit, so EditChange clears a stray space only from the box that
  // was typed in.
  for (QLineEdit* edit : {EditFacultyId, EditHour, EditMinute}) {
    QObject::connect(edit, &QLineEdit::textEdited, [this, edit] { EditChange(*edit, *StartClassErrorLabel); });
  }
  return page;
}

QWidget* TUnlockForm::CreateClassInProgressPage() {
  auto* page = new QWidget(PageControl);
  page->setObjectName("TabSheetClassInProgress");
  NewLogo(page);
  UnlockInstructorErrorLabel = NewStatusLine("UnlockInstructorErrorLabel", page, true);
  UnlockInstructorErrorLabel->setGeometry(64, 8, 288, 40);
  auto* label = NewText("Faculty ID", page, QRect(64, 62, 90, 20));
  EditInstructorId = NewMaskedEdit("EditInstructorId", page);
  EditInstructorId->setGeometry(kFacultyLeft, 60, kFacultyWidth, 22);
  label->setBuddy(EditInstructorId);
  QObject::connect(EditInstructorId, &QLineEdit::textEdited,
                   [this] { EditChange(*EditInstructorId, *UnlockInstructorErrorLabel); });
  EndClassButton = NewButton("End Class", "EndClassButton", page, kFacultyLeft, 100);
  // The shared helper gives the width 75; End Class is widened to 90.
  EndClassButton->setFixedWidth(90);
  QObject::connect(EndClassButton, &QPushButton::clicked, [this] { EndClass(); });
  return page;
}

void TUnlockForm::SetCaption(const QString& AText) {
  FCaption->setText(AText);
  // The display knows the form by its caption.
  NameWindow(*this, AText);
}

// Both switches are reset on each call, so a list without them turns them off; only "1" turns them
// on.
void TUnlockForm::SetSwitches(const std::vector<locallink::TUISwitch>& ASwitches) {
  FIsStartClassLocker = false;
  HideShutdownButton = false;
  for (const auto& item : ASwitches) {
    if (item.Name == "InstructorDashboard") FIsStartClassLocker = item.Value == "1";
    if (item.Name == "HideShutdownButton") HideShutdownButton = item.Value == "1";
  }
  // Only the button's visibility is refreshed here; texts and caption change on the next ShowPage.
  const TUnlockPageLook look = UnlockPageLook(Page(), HideShutdownButton);
  ShutdownButton->setVisible(look.ShutdownShown);
}

void TUnlockForm::ShowOnTop() {
  // Focus and clearing happen only on an actual showing. Spaced is reset so that the space which
  // raised the form can be taken out by EditChange.
  if (isHidden()) {
    Spaced = false;
    show();
    // The password is cleared after show(), which runs showEvent and its page choice first.
    FPasswordPanel->EditPassword->clear();
    (Page() == TUnlockPage::StartClass ? FacultyChoice() : FPasswordPanel->EditPassword)->setFocus();
  }
  CentreOnPrimaryScreen(*this);
  raise();
  // The idle count restarts on every call, including when the form is already visible.
  FUnlockSecond = 0;
}

void TUnlockForm::ShowPage(TUnlockPage APage) {
  PageControl->setCurrentIndex(static_cast<int>(APage));
  // The look follows the page and the switch; for example, on StartClass the shutdown button
  // restarts the station at once, see ShutdownButtonClick.
  const TUnlockPageLook look = UnlockPageLook(APage, HideShutdownButton);
  ShutdownButton->setVisible(look.ShutdownShown);
  ShutdownButton->setText(QString::fromStdString(look.ShutdownButton));
  UnlockButton->setText(QString::fromStdString(look.MainButton));
  SetCaption(QString::fromStdString(look.Caption));
  switch (APage) {
    case TUnlockPage::Password:
      SetStatusLine(*FPasswordPanel->lErrorText, QString());
      FPasswordPanel->EditPassword->setFocus();
      break;
    case TUnlockPage::Shutdown:
      RadioShutdown->FocusChosen();
      break;
    case TUnlockPage::StartClass:
      SetStatusLine(*StartClassErrorLabel, QString());
      FacultyChoice()->setFocus();
      break;
    case TUnlockPage::ClassInProgress:
      SetStatusLine(*UnlockInstructorErrorLabel, QString());
      // The instructor ID is cleared each time this page comes up; the other edits are cleared
      // only in hideEvent.
      EditInstructorId->clear();
      EditInstructorId->setFocus();
      break;
  }
}

void TUnlockForm::EnableControls(bool AValue) {
  // Inputs on every page are listed, including ones that are hidden at the moment, so a page
  // change during a request finds them disabled too.
  for (QWidget* control : std::initializer_list<QWidget*>{EditFacultyId, EditHour, EditMinute, ComboFaculty,
                                                          UnlockButton, CancelButton, ShutdownButton, EndClassButton,
                                                          FPasswordPanel->EditPassword, EditInstructorId}) {
    control->setEnabled(AValue);
  }
}

void TUnlockForm::SecondTick(int AMult) {
  // DialogIdleTick gets the idle seconds scaled by AMult (for example 30 × 2 = 60), the running
  // flag, and FUnlockSecond, which presses and edits reset to 0; a true result hides the form.
  if (DialogIdleTick(*this, FRequestRunning, FIdleSeconds * AMult, FUnlockSecond)) {
    TLogger::Fine("Unlock form: hidden after a time without input");
    hide();
  }
}

void TUnlockForm::UnlockButtonClick() {
  // Enter reaches here through keyPressEvent as well, so this guard also stops repeated Enter
  // presses during a request.
  if (FRequestRunning) return;
  switch (Page()) {
    case TUnlockPage::Password:
      AdminUnlock();
      break;
    case TUnlockPage::Shutdown:
      CarryOutShutdownChoice();
      break;
    case TUnlockPage::StartClass:
      StartClass();
      break;
    case TUnlockPage::ClassInProgress:
      UnlockInstructor();
      break;
  }
}

void TUnlockForm::ShutdownButtonClick() {
  // The switch also blocks the action itself, not just the visible button.
  if (FRequestRunning || HideShutdownButton) return;
  if (Page() != TUnlockPage::StartClass) {
    ShowPage(TUnlockPage::Shutdown);
    return;
  }
  // The start-class page's button restarts the station at once.
  RunRequest([this] { CarryOutLockFormAction(FApplication, TStationAction::Restart, "Unlock form"); });
}

// Runs ARequest directly with the controls disabled, then enables them again. Returns false when
// the form was hidden during the call, so the caller drops the result.
bool TUnlockForm::RunRequest(const std::function<void()>& ARequest) {
  // Disabled controls give up the focus, and the keys would go to the cover.
  QPointer<QWidget> focused = focusWidget();
  FRequestRunning = true;
  EnableControls(false);
  // The hide count before the call; hideEvent raises it.
  const unsigned hidings = FHidings;
  ARequest();
  FRequestRunning = false;
  EnableControls(true);
  // For example, with FHidings at 4 before the call and 5 after, the method returns false and the
  // focus is not restored.
  if (hidings != FHidings || isHidden()) return false;
  // QPointer becomes null if the focused widget was destroyed during the call; only a widget still
  // visible gets the focus back.
  if (focused != nullptr && focused->isVisible()) focused->setFocus();
  return true;
}

void TUnlockForm::CancelButtonClick() {
  if (FRequestRunning) return;
  // Cancel on the shutdown page goes back to the password; on any other page it closes the form.
  if (Page() == TUnlockPage::Shutdown) {
    ShowPage(TUnlockPage::Password);
  } else {
    hide();
  }
}

void TUnlockForm::AdminUnlock() {
  QLineEdit& edit = *FPasswordPanel->EditPassword;
  std::optional<locallink::TUnlockOutcome> outcome;
  // The verdict is shown only if the form stayed up; if ShowVerdict accepts it, the form closes.
  if (!RunRequest([&] { outcome = FApplication.DoAdminUnlock(edit.text().toStdString()); })) return;
  if (FPasswordPanel->ShowVerdict(outcome, "Administrator unlock")) hide();
}

void TUnlockForm::CarryOutShutdownChoice() {
  RunRequest([this] { CarryOutLockFormAction(FApplication, RadioShutdown->Chosen(), "Unlock form"); });
  // The form is hidden whether or not RunRequest returned true.
  hide();
}

// A request carrying only its command name, for commands that take no data.
locallink::TClassRequest TUnlockForm::Command(const char* AName) {
  locallink::TClassRequest request;
  request.Command = AName;
  return request;
}

bool TUnlockForm::Exchange(const locallink::TClassRequest& ARequest, QLabel& AStatusLine,
                           std::optional<locallink::TClassAnswer>& AAnswer) {
  // The connecting text stays until the caller writes the result; a dropped answer leaves it to
  // the hide's page reset.
  SetStatusLine(AStatusLine, kConnectingText);
  if (!RunRequest([&] { AAnswer = FApplication.DoClassExchange(ARequest); })) {
    TLogger::Fine("Unlock form: the answer to " + ARequest.Command + " came after the form was hidden; it is dropped");
    return false;
  }
  return true;
}

void TUnlockForm::RequestClassState() {
  // The class state is asked for only on a visible start-class page with no request running, since
  // the deferred call in showEvent may arrive late.
  if (FRequestRunning || !isVisible() || Page() != TUnlockPage::StartClass) return;
  std::optional<locallink::TClassAnswer> answer;
  if (!Exchange(Command("get_state"), *StartClassErrorLabel, answer)) return;
  // ClassStateAction maps the answer, or no answer, to one action.
  switch (ClassStateAction(answer)) {
    case TClassStateAction::Keep:
      TLogger::Info("Unlock form: no class state came from the lab server");
      break;
    case TClassStateAction::AdminOnly:
      // An admin-only station leaves the class pages for the administrator's password.
      FIsUnavailableInstructorStation = true;
      ShowPage(TUnlockPage::Password);
      break;
    case TClassStateAction::ClassInProgress:
      ShowPage(TUnlockPage::ClassInProgress);
      break;
    case TClassStateAction::FacultyList:
      ShowFacultyList(answer->FacultyMembers);
      break;
    case TClassStateAction::FacultyId:
      ShowFacultyIdEdit();
      break;
  }
  // After Keep, list or edit, the form is still on StartClass: the connecting text is cleared and
  // the faculty control that is in view gets the focus.
  if (Page() == TUnlockPage::StartClass) {
    SetStatusLine(*StartClassErrorLabel, QString());
    FacultyChoice()->setFocus();
  }
}

void TUnlockForm::ShowFacultyList(const std::vector<locallink::TFacultyMember>& AMembers) {
  ComboFaculty->clear();
  // Entries with an Id carry it in UserRole; an entry without one gives StartClass no SelectedId.
  for (const TFacultyEntry& entry : FacultyEntries(AMembers)) {
    auto* item = new QListWidgetItem(QString::fromStdString(entry.Name), ComboFaculty);
    if (entry.Id) item->setData(Qt::UserRole, *entry.Id);
  }
  // The first member is preselected, so Unlock works without a click.
  ComboFaculty->setCurrentRow(0);
  EditFacultyId->hide();
  ComboFaculty->show();
}

void TUnlockForm::ShowFacultyIdEdit() {
  ComboFaculty->hide();
  EditFacultyId->show();
}

QWidget* TUnlockForm::FacultyChoice() const {
  // isVisibleTo the page rather than isVisible, so the answer also holds while the form itself is
  // hidden, as in ShowOnTop before show() and in hideEvent.
  return ComboFaculty->isVisibleTo(PageControl->widget(static_cast<int>(TUnlockPage::StartClass)))
             ? static_cast<QWidget*>(ComboFaculty)
             : static_cast<QWidget*>(EditFacultyId);
}

void TUnlockForm::FocusSelected(QLineEdit& AEdit) {
  // The text is selected so that the next keystroke replaces the rejected entry.
  AEdit.selectAll();
  AEdit.setFocus();
}

void TUnlockForm::StartClass() {
  TStartClassEntry entry;
  // Both the list choice and the edit text go into the entry; ListShown tells which of them is in
  // view.
  entry.ListShown = FacultyChoice() == ComboFaculty;
  if (const QListWidgetItem* item = ComboFaculty->currentItem(); item != nullptr) {
    const QVariant id = item->data(Qt::UserRole);
    if (id.isValid()) entry.SelectedId = id.toInt();
  }
  entry.FacultyId = EditFacultyId->text().toStdString();
  entry.Hour = EditHour->text().toStdString();
  entry.Minute = EditMinute->text().toStdString();
  const TStartClassCheck check = CheckStartClass(entry);
  // A non-empty error sends no request: the message is shown and the focus goes to the field
  // named.
  if (!check.Error.empty()) {
    SetStatusLine(*StartClassErrorLabel, QString::fromStdString(check.Error));
    switch (check.Focus) {
      case TStartClassField::Faculty:
        if (entry.ListShown) {
          ComboFaculty->setFocus();
        } else {
          FocusSelected(*EditFacultyId);
        }
        break;
      case TStartClassField::Hour:
        FocusSelected(*EditHour);
        break;
      case TStartClassField::Minute:
        FocusSelected(*EditMinute);
        break;
      case TStartClassField::None:
        break;
    }
    return;
  }
  std::optional<locallink::TClassAnswer> answer;
  // A dropped answer leaves the status line and focus untouched.
  if (!Exchange(check.Request, *StartClassErrorLabel, answer)) return;
  SetStatusLine(*StartClassErrorLabel, QString::fromStdString(ClassResultText(answer)));
  // With the ID edit in use, its text is selected for another try; the list keeps its selection.
  if (!entry.ListShown) FocusSelected(*EditFacultyId);
}

void TUnlockForm::UnlockInstructor() {
  const std::string facultyId = EditInstructorId->text().toStdString();
  // An empty result means the ID is acceptable.
  const std::string error = CheckInstructorId(facultyId);
  if (!error.empty()) {
    SetStatusLine(*UnlockInstructorErrorLabel, QString::fromStdString(error));
    FocusSelected(*EditInstructorId);
    return;
  }
  locallink::TClassRequest request;
  request.Command = "unlock_instructor";
  request.Ssn = facultyId;
  std::optional<locallink::TClassAnswer> answer;
  if (!Exchange(request, *UnlockInstructorErrorLabel, answer)) return;
  SetStatusLine(*UnlockInstructorErrorLabel, QString::fromStdString(ClassResultText(answer)));
  FocusSelected(*EditInstructorId);
}

void TUnlockForm::EndClass() {
  // The End Class button bypasses UnlockButtonClick, so it needs a guard of its own.
  if (FRequestRunning) return;
  std::optional<locallink::TClassAnswer> answer;
  if (!Exchange(Command("end_class"), *UnlockInstructorErrorLabel, answer)) return;
  const std::string text = ClassResultText(answer);
  SetStatusLine(*UnlockInstructorErrorLabel, QString::fromStdString(text));
  // An empty result text means the class ended; anything else is an error that keeps the page up.
  if (text.empty()) {
    hide();
    return;
  }
  FocusSelected(*EditInstructorId);
}

void TUnlockForm::EditChange(QLineEdit& AEdit, QLabel& AStatusLine) {
  // The space bar that brought the form up does not stay in the text.
  if (!Spaced && AEdit.text() == " ") AEdit.clear();
  // After the first edit a space is kept like any other character.
  Spaced = true;
  SetStatusLine(AStatusLine, QString());
  FUnlockSecond = 0;
}

bool TUnlockForm::eventFilter(QObject* AWatched, QEvent* AEvent) {
  if (AEvent->type() == QEvent::KeyPress || AEvent->type() == QEvent::MouseButtonPress) {
    auto* widget = qobject_cast<QWidget*>(AWatched);
    // Only presses on this form or its descendants restart the idle count; the event is never
    // consumed here.
    if (widget != nullptr && (widget == this || isAncestorOf(widget))) FUnlockSecond = 0;
  }
  return QWidget::eventFilter(AWatched, AEvent);
}

void TUnlockForm::showEvent(QShowEvent* AEvent) {
  QWidget::showEvent(AEvent);
  // A form shown again while a request still runs keeps its controls disabled.
  EnableControls(!FRequestRunning);
  FUnlockSecond = 0;
  // On a station that is not a start-class locker, the form always opens on the password page.
  if (!FIsStartClassLocker) {
    ShowPage(TUnlockPage::Password);
    return;
  }
  ShowPage(TUnlockPage::StartClass);
  // Asked once the form is on screen; the answer finds it as it is then.
  const unsigned hidings = FHidings;
  // A zero-delay shot runs after this event has returned; if the form was hidden before then,
  // FHidings no longer matches and nothing is asked.
  QTimer::singleShot(0, this, [this, hidings] {
    if (hidings == FHidings) RequestClassState();
  });
}

void TUnlockForm::hideEvent(QHideEvent* AEvent) {
  // Raising the count makes pending requests and deferred class-state calls see the form as
  // hidden.
  ++FHidings;
  Spaced = false;
  FPasswordPanel->EditPassword->clear();
  EditFacultyId->clear();
  EditHour->clear();
  EditMinute->clear();
  // The class-in-progress page is kept across hides; any other page goes back to the starting page
  // for the switches.
  if (Page() != TUnlockPage::ClassInProgress) {
    ShowPage(FIsStartClassLocker ? TUnlockPage::StartClass : TUnlockPage::Password);
  }
  FUnlockSecond = 0;
  QWidget::hideEvent(AEvent);
}

void TUnlockForm::keyPressEvent(QKeyEvent* AEvent) {
  // Enter and Escape go through the same dispatch as the buttons on every page.
  switch (AEvent->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
      UnlockButtonClick();
      return;
    case Qt::Key_Escape:
      CancelButtonClick();
      return;
    default:
      QWidget::keyPressEvent(AEvent);
  }
}

void TUnlockForm::paintEvent(QPaintEvent* AEvent) {
  QWidget::paintEvent(AEvent);
  // The border is painted after the base class, so it lies over the background.
  PaintDialogBorder(*this);
}

}  // namespace kestrum
