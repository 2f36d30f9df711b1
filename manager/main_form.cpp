/*
 * Builds the settings window and drives its two long actions. The constructor creates every
 * control, lays out the General and Advanced tabs, loads the settings and fills the fields. The
 * two action buttons read the fields into TSettingsFields, check them and start a worker
 * (RunTestConnection or RunSaveSettings) while the controls are disabled and the wait panel shows.
 * FBusy is set by StartWorker and cleared by TestConnectionDone, StopFailed and WizardDone; until
 * then closeEvent refuses to close. Password fields show kPlaceholder until their first edit, and
 * the edit flags tell the checks whether a typed value exists.
 */
#include "manager/main_form.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTabWidget>
#include <QVBoxLayout>

#include "common/logger.h"
#include "common/utils.h"
#include "manager/message_box.h"
#include "manager/messages_form.h"
#include "manager/exit_codes.h"
#include "manager/password_digest.h"
#include "manager/register_form.h"
#include "manager/wizard_threads.h"

namespace kestrum {

namespace {

QLabel* Caption(const char* AText, QWidget* AParent) {
  auto* label = new QLabel(AText, AParent);
  // Word wrap lets long captions break across lines instead of widening the fixed-size window.
  label->setWordWrap(true);
  return label;
}

QLineEdit* PasswordField(QWidget* AParent) {
  auto* field = new QLineEdit(AParent);
  field->setEchoMode(QLineEdit::Password);
  return field;
}

}  // namespace

TMainForm::TMainForm()
    : FSettings(std::make_unique<TSettings>()),
      FPages(new QTabWidget(this)),
      FEditServerUrl(new QLineEdit(this)),
      FEditScreenUnlockPassword(PasswordField(this)),
      FEditConfirmScreenLockPassword(PasswordField(this)),
      FEditConnectionPassword(PasswordField(this)),
      FEditPort(new QLineEdit(this)),
      FCheckLockOnNetworkFailure(new QCheckBox("Lock On Network Failure", this)),
      FCheckMeteredSoftOnNetworkOutage(new QCheckBox("Permit Launch of Metered Software on Network Outage", this)),
      FButtonTestConnection(new QPushButton("Test Connection", this)),
      FButtonOk(new QPushButton("Apply Settings", this)),
      FButtonCancel(new QPushButton("Cancel", this)),
      FPanel(new QWidget(this)) {
  setObjectName("MainForm");
  setWindowTitle("Kestrum Guard Settings");
  // ShowFieldError uses the numeric value of TFieldError::Page as the tab index, so these tabs
  // must stay in the order of that enum.
  FPages->addTab(MakeGeneralPage(), "General");
  FPages->addTab(MakeAdvancedPage(), "Advanced");

  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(FButtonOk);
  buttons->addWidget(FButtonCancel);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(FPages);
  layout->addLayout(buttons);
  // As the default button, Apply Settings answers the Enter key.
  FButtonOk->setDefault(true);
  FButtonOk->setAutoDefault(true);

  // textEdited fires only for user edits, not for setText, so these handlers see typing alone.
  // Both unlock fields share one handler.
  connect(FEditConnectionPassword, &QLineEdit::textEdited, this, [this] { EditConnectionPasswordChange(); });
  connect(FEditScreenUnlockPassword, &QLineEdit::textEdited, this, [this] { EditScreenUnlockPasswordChange(); });
  connect(FEditConfirmScreenLockPassword, &QLineEdit::textEdited, this, [this] { EditScreenUnlockPasswordChange(); });
  connect(FButtonOk, &QPushButton::clicked, this, [this] { ButtonOkClick(); });
  connect(FButtonTestConnection, &QPushButton::clicked, this, [this] { ButtonTestConnectionClick(); });
  // Cancel goes through close, so closeEvent can refuse it while a worker is busy.
  connect(FButtonCancel, &QPushButton::clicked, this, &QWidget::close);

  FPages->setCurrentIndex(0);
  // FillControls reads FSettings, so Init must run first.
  FSettings->Init();
  FillControls();
  // A single fixed border: the window keeps the size its contents ask for.
  adjustSize();
  // Fixing the size after adjustSize keeps the window at the size its contents ask for.
  setFixedSize(sizeHint());
}

TMainForm::~TMainForm() = default;

QWidget* TMainForm::MakeGeneralPage() {
  auto* page = new QWidget(FPages);
  auto* grid = new QGridLayout(page);
  // Rows: server, note, gap, unlock passwords, gap, connection password.
  grid->addWidget(Caption("Kestrum Server hostname or IP address", page), 0, 0, 1, 2);
  grid->addWidget(FEditServerUrl, 1, 0, 1, 2);
  grid->addWidget(Caption("Note: If you use non-default server port and/or application name, use "
                          "host:port/app_name format instead.",
                          page),
                  2, 0, 1, 2);
  // Row 3 is the gap between the note and the unlock passwords; row 6 is the gap before the
  // connection password.
  grid->setRowMinimumHeight(3, 10);
  grid->addWidget(Caption("Screen Unlock Password", page), 4, 0);
  grid->addWidget(Caption("Confirm password", page), 4, 1);
  grid->addWidget(FEditScreenUnlockPassword, 5, 0);
  grid->addWidget(FEditConfirmScreenLockPassword, 5, 1);
  grid->setRowMinimumHeight(6, 10);
  grid->addWidget(Caption("Connection Password (default is 'harbour')", page), 7, 0, 1, 2);
  grid->addWidget(FEditConnectionPassword, 8, 0);
  grid->addWidget(FButtonTestConnection, 8, 1, Qt::AlignLeft);

  // "Please wait ...." with a busy indicator while a worker runs.
  auto* wait = new QHBoxLayout(FPanel);
  wait->setContentsMargins(0, 0, 0, 0);
  wait->addWidget(new QLabel("Please wait ....", FPanel));
  auto* animation = new QProgressBar(FPanel);
  // A range of 0 to 0 makes the bar a busy indicator instead of a percentage.
  animation->setRange(0, 0);
  animation->setTextVisible(false);
  wait->addWidget(animation, 1);
  // Hidden until SetWaiting(true) shows it under the connection row.
  FPanel->setVisible(false);
  grid->addWidget(FPanel, 9, 0, 1, 2);
  grid->setRowStretch(10, 1);
  grid->setColumnMinimumWidth(0, 220);
  grid->setColumnMinimumWidth(1, 220);
  return page;
}

QWidget* TMainForm::MakeAdvancedPage() {
  auto* page = new QWidget(FPages);
  auto* layout = new QVBoxLayout(page);
  layout->addWidget(Caption("Client Listener Port (recommended to keep default)", page));
  layout->addWidget(FEditPort);
  layout->addSpacing(8);
  layout->addWidget(FCheckLockOnNetworkFailure);
  layout->addWidget(FCheckMeteredSoftOnNetworkOutage);
  layout->addStretch();
  return page;
}

void TMainForm::FillControls() {
  FEditServerUrl->setText(QString::fromStdString(FSettings->ServerUrl()));
  FEditPort->setText(QString::number(FSettings->ListenerPort()));
  FCheckLockOnNetworkFailure->setChecked(FSettings->LockOnNetworkFailure());
  FCheckMeteredSoftOnNetworkOutage->setChecked(FSettings->PermitLaunchMeteredSoftOnNetworkOutage());
  // Set programmatically, the texts fire no edit handler.
  const bool stored = !TUtils::ReadRegistryKey(kUnlockPasswordValue).empty();
  FEditScreenUnlockPassword->setText(stored ? kPlaceholder : "");
  FEditConfirmScreenLockPassword->setText(stored ? kPlaceholder : "");
  FUnlockEdited = !stored;
  // The connection password always opens as the placeholder and counts as unedited, whatever is
  // stored.
  FEditConnectionPassword->setText(kPlaceholder);
  FConnectionEdited = false;
}

namespace {

// The first edit of a field that shows the placeholder: the placeholder goes,
// what was typed stays (typed before or after it, or over it when it was
// selected); a deletion leaves the field empty.
QString WithoutPlaceholder(const QString& AText) {
  const QString placeholder = TMainForm::kPlaceholder;
  // Text typed after the placeholder is caught here: placeholder plus "x" leaves "x". Text typed
  // before it is caught by the next test.
  if (AText.startsWith(placeholder)) return AText.mid(placeholder.size());
  if (AText.endsWith(placeholder)) return AText.left(AText.size() - placeholder.size());
  // A text contained in the placeholder means characters were deleted from it, so the field
  // empties; an empty text falls here too.
  if (placeholder.contains(AText)) return {};
  return AText;
}

}  // namespace

void TMainForm::EditConnectionPasswordChange() {
  // Only the first edit is rewritten. The setText below does not fire textEdited again, so it does
  // not recurse.
  if (FConnectionEdited) return;
  FEditConnectionPassword->setText(WithoutPlaceholder(FEditConnectionPassword->text()));
  FConnectionEdited = true;
}

void TMainForm::EditScreenUnlockPasswordChange() {
  if (FUnlockEdited) return;
  // The two fields share the flag: both lose their placeholder.
  FEditScreenUnlockPassword->setText(WithoutPlaceholder(FEditScreenUnlockPassword->text()));
  FEditConfirmScreenLockPassword->setText(WithoutPlaceholder(FEditConfirmScreenLockPassword->text()));
  FUnlockEdited = true;
}

// Reads the controls as they are, placeholder included when a field was not edited. The edit flags
// let the checks tell the placeholder from a typed password.
TSettingsFields TMainForm::Fields() const {
  TSettingsFields fields;
  fields.ServerUrl = FEditServerUrl->text().toStdString();
  fields.UnlockEdited = FUnlockEdited;
  fields.UnlockPassword = FEditScreenUnlockPassword->text().toStdString();
  fields.UnlockConfirm = FEditConfirmScreenLockPassword->text().toStdString();
  fields.ConnectionEdited = FConnectionEdited;
  fields.ConnectionPassword = FEditConnectionPassword->text().toStdString();
  fields.Port = FEditPort->text().toStdString();
  fields.LockOnNetworkFailure = FCheckLockOnNetworkFailure->isChecked();
  fields.PermitMeteredSoftOnNetworkOutage = FCheckMeteredSoftOnNetworkOutage->isChecked();
  return fields;
}

void TMainForm::ShowFieldError(const TFieldError& AError) {
  FPages->setCurrentIndex(static_cast<int>(AError.Page));
  // Any field not named below, the unlock password itself included, moves the focus to the unlock
  // field.
  QLineEdit* field = FEditScreenUnlockPassword;
  if (AError.Field == TField::UnlockConfirm) field = FEditConfirmScreenLockPassword;
  if (AError.Field == TField::ConnectionPassword) field = FEditConnectionPassword;
  if (AError.Field == TField::Port) field = FEditPort;
  field->setFocus();
  ShowErrorBox(this, QString::fromStdString(AError.Message));
}

void TMainForm::EnableControls(bool AValue) {
  // The tab widget is not in the list, so the pages can still be switched while waiting.
  for (QWidget* control : std::initializer_list<QWidget*>{
           FEditServerUrl, FEditScreenUnlockPassword, FEditConfirmScreenLockPassword, FEditConnectionPassword,
           FEditPort, FCheckLockOnNetworkFailure, FCheckMeteredSoftOnNetworkOutage, FButtonTestConnection, FButtonOk,
           FButtonCancel}) {
    control->setEnabled(AValue);
  }
}

void TMainForm::SetWaiting(bool AWaiting) {
  FPanel->setVisible(AWaiting);
  EnableControls(!AWaiting);
}

void TMainForm::StartWorker(void (*ABody)(TMainForm&)) {
  // Joins the previous worker before the member is reassigned; this blocks the GUI thread until
  // that thread returns.
  if (FWorker.joinable()) FWorker.join();
  // Set before the thread starts, so closeEvent refuses a close from this moment on.
  FBusy = true;
  // The jthread member joins in its destructor, so destroying the form waits for a running worker.
  FWorker = std::jthread([this, ABody] { ABody(*this); });
}

void TMainForm::ButtonTestConnectionClick() {
  const auto fields = Fields();
  // A test checks only the settings fields; the unlock password is not checked.
  if (const auto error = CheckSettingsFields(fields)) return ShowFieldError(*error);
  // Applied to FSettings before the worker starts, so the test uses what is typed rather than what
  // was saved.
  ApplySettingsFields(fields, *FSettings);
  SetWaiting(true);
  StartWorker(&RunTestConnection);
}

void TMainForm::TestConnectionDone(const TConnectionOutcome& AOutcome) {
  FBusy = false;
  SetWaiting(false);
  ShowMessageBox(this, AOutcome.Success ? QMessageBox::Information : QMessageBox::Critical, "Test Connection",
                 QString::fromStdString(AOutcome.Text));
}

void TMainForm::ButtonOkClick() {
  // Every field is checked before anything is written.
  const auto fields = Fields();
  if (const auto error = CheckUnlockPassword(fields)) return ShowFieldError(*error);
  if (const auto error = CheckSettingsFields(fields)) return ShowFieldError(*error);
  try {
    // The unlock password is saved here, on the GUI thread, before the worker starts. A failure
    // stops the apply before any other setting is written.
    SaveUnlockPassword(fields);
  } catch (const std::exception& error) {
    ShowErrorBox(this, QString("The unlock password could not be saved: ") + error.what());
    return;
  }
  ApplySettingsFields(fields, *FSettings);
  SetWaiting(true);
  StartWorker(&RunSaveSettings);
}

void TMainForm::WizardTestDone() { SetWaiting(false); }

std::string TMainForm::AskRegistration(const std::string& ADirectory) {
  TRegisterForm form(this);
  form.ServerDirectory = ADirectory;
  form.ServerURI = FSettings->ServerURI();
  // An empty string means the dialog was cancelled, but an accepted dialog with an empty
  // XmlResponse gives the same result.
  return form.exec() == QDialog::Accepted ? form.XmlResponse : std::string();
}

void TMainForm::ShowMessagesWindow() {
  EnableControls(false);
  // The window is created once and reused; its finished signal enables the controls again.
  if (FMessages == nullptr) {
    FMessages = new TMessagesForm(this);
    FMessages->setWindowModality(Qt::WindowModal);
    connect(FMessages, &QDialog::finished, this, [this] { EnableControls(true); });
  }
  FMessages->SetRunning(true);
  FMessages->show();
  // Centred on the main window after show, when its size is known.
  FMessages->move(geometry().center() - FMessages->rect().center());
}

void TMainForm::StopFailed(const std::string& AReason) {
  FBusy = false;
  ShowErrorBox(this, QString::fromStdString("Failed to stop Kestrum Guard Service\n" + AReason));
  // Ends the event loop with kExitServiceNotStopped as the exit code.
  QApplication::exit(kExitServiceNotStopped);
}

void TMainForm::WizardDone() {
  FBusy = false;
  // Two empty lines set the closing instruction apart.
  FMessages->AddMessage("");
  FMessages->AddMessage("");
  FMessages->AddMessage("Click Finish to exit the Setup Wizard.");
  FMessages->SetRunning(false);
}

void TMainForm::showEvent(QShowEvent* AEvent) {
  QWidget::showEvent(AEvent);
  // screen() may be null, and then the window stays where it was placed.
  if (const auto* screen = this->screen()) move(screen->availableGeometry().center() - rect().center());
  FEditServerUrl->setFocus();
}

void TMainForm::closeEvent(QCloseEvent* AEvent) {
  // The worker waits for the GUI thread at times; it ends first.
  if (FBusy) {
    AEvent->ignore();
    return;
  }
  AEvent->accept();
}

}  // namespace kestrum
