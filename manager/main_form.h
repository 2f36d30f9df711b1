#pragma once
// The settings window: the lab server's address, the connection password, the
// instructor's unlock password, the service's listener port and the two
// network-outage options. "Test Connection" tests; "Apply Settings" runs the
// wizard (test, registration when the server does not know the station, stop,
// save, test, start). The work runs on a worker thread; every change of a
// window is made on the GUI thread.
#include <memory>
#include <string>
#include <thread>

#include <QWidget>

#include "common/settings.h"
#include "manager/connection_check.h"
#include "manager/settings_fields.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTabWidget;
class QWidget;

namespace kestrum {

class TMessagesForm;

class TMainForm : public QWidget {
 public:
  // Shown in the password fields while the stored password is kept.
  static constexpr const char* kPlaceholder = "xxxxxx";

  TMainForm();
  ~TMainForm() override;

  void FillControls();
  TSettingsFields Fields() const;
  void EnableControls(bool AValue);

  void ButtonOkClick();
  void ButtonTestConnectionClick();

  // The GUI thread's part of the worker threads.
  void TestConnectionDone(const TConnectionOutcome& AOutcome);
  void WizardTestDone();
  // Shows the registration dialog for the directory text; the request, or empty
  // when the administrator cancelled.
  std::string AskRegistration(const std::string& ADirectory);
  void ShowMessagesWindow();
  TMessagesForm* Messages() const { return FMessages; }
  void StopFailed(const std::string& AReason);
  void WizardDone();

  // Whether a worker thread runs (the window then refuses to close).
  bool Busy() const { return FBusy; }
  TSettings& Settings() { return *FSettings; }

  QTabWidget* Pages() const { return FPages; }
  QLineEdit* EditServerUrl() const { return FEditServerUrl; }
  QLineEdit* EditScreenUnlockPassword() const { return FEditScreenUnlockPassword; }
  QLineEdit* EditConfirmScreenLockPassword() const { return FEditConfirmScreenLockPassword; }
  QLineEdit* EditConnectionPassword() const { return FEditConnectionPassword; }
  QLineEdit* EditPort() const { return FEditPort; }
  QCheckBox* CheckLockOnNetworkFailure() const { return FCheckLockOnNetworkFailure; }
  QCheckBox* CheckMeteredSoftOnNetworkOutage() const { return FCheckMeteredSoftOnNetworkOutage; }
  QPushButton* ButtonOk() const { return FButtonOk; }
  QPushButton* ButtonTestConnection() const { return FButtonTestConnection; }

 protected:
  void showEvent(QShowEvent* AEvent) override;
  void closeEvent(QCloseEvent* AEvent) override;

 private:
  QWidget* MakeGeneralPage();
  QWidget* MakeAdvancedPage();
  void EditConnectionPasswordChange();
  void EditScreenUnlockPasswordChange();
  // Shows the page, focuses the field and shows the error box.
  void ShowFieldError(const TFieldError& AError);
  void SetWaiting(bool AWaiting);
  void StartWorker(void (*ABody)(TMainForm&));

  std::unique_ptr<TSettings> FSettings;
  bool FUnlockEdited = false;
  bool FConnectionEdited = false;
  bool FBusy = false;

  QTabWidget* FPages;
  QLineEdit* FEditServerUrl;
  QLineEdit* FEditScreenUnlockPassword;
  QLineEdit* FEditConfirmScreenLockPassword;
  QLineEdit* FEditConnectionPassword;
  QLineEdit* FEditPort;
  QCheckBox* FCheckLockOnNetworkFailure;
  QCheckBox* FCheckMeteredSoftOnNetworkOutage;
  QPushButton* FButtonTestConnection;
  QPushButton* FButtonOk;
  QPushButton* FButtonCancel;
  QWidget* FPanel;
  TMessagesForm* FMessages = nullptr;
  // Joined before the form goes: it uses the form.
  std::jthread FWorker;
};

}  // namespace kestrum
