#pragma once
// The login dialog of custom logon: user name and password checked by the
// service, the usage agreement when the lab server asks for it, and the choice
// of log off, shut down or restart. A native child window of the lock form, so
// it sits above the cover and takes keys and clicks inside the lock's grabs.
//
// Requests to the service run on a worker while the GUI goes on; meanwhile the
// controls are disabled and a second request is refused. The typed password
// goes to the service, which checks it (also against the cached accounts: the
// form never vouches for a password itself).
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QWidget>

#include <optional>
#include <string>
#include <vector>

#include "common/local_link.h"
#include "uimodule/main_application.h"

namespace kestrum {

class TAuthorizePlugin;

// What a check's answer leads to.
enum class TLoginOutcome {
  Agreement,  // accepted, once the usage agreement is accepted too
  LoggedIn,   // accepted
  Refused,    // the service's message goes on the status line
};
TLoginOutcome DecideLogin(const TAuthResult& AResult);

class TLoginForm : public QWidget {
 public:
  // Without a key or mouse press on the form for this long it hides itself.
  static constexpr int kIdleSeconds = 60;
  static constexpr int kClientWidth = 368;
  static constexpr int kClientHeight = 243;
  // A message that comes with an accepted login shows this much later.
  static constexpr int kDelayedMessageMs = 3000;

  TLoginForm(TMainApplication& AApplication, const TAuthorizePlugin& APlugin, QWidget* AParent,
             int AIdleSeconds = kIdleSeconds);
  ~TLoginForm() override;

  // Shows the form (fresh, if it was hidden) and raises it.
  void ShowOnTop();
  // 0: the credentials, 1: the shutdown choice.
  void ShowPage(int APageIndex);
  void EnableControls(bool AValue);
  // The lock form's timer, AMult times a second.
  void SecondTick(int AMult);
  bool CheckEnableForeground() const { return true; }
  // "EnableLogoffOption" = "1" offers "Log off" on the shutdown page.
  void SetSwitches(const std::vector<locallink::TUISwitch>& ASwitches);
  bool RequestRunning() const { return FRequestRunning; }

 protected:
  bool eventFilter(QObject* AWatched, QEvent* AEvent) override;
  void showEvent(QShowEvent* AEvent) override;
  void hideEvent(QHideEvent* AEvent) override;
  void keyPressEvent(QKeyEvent* AEvent) override;
  void paintEvent(QPaintEvent* AEvent) override;

 private:
  void CreateControls();
  void LoginButtonClick();
  void CheckLogin();
  void CarryOutShutdownChoice();
  void CancelButtonClick();
  void AcceptButtonClick();
  void DeclineButtonClick();
  void EditChange();
  // The login is done: the cover may go, the plug-in's step, "process_login"
  // when AProcessLogin, the server's message a little later.
  void CompleteLogin(const TAuthResult& AResult, const std::string& AUserName, bool AProcessLogin);
  void PostLoginAction(const std::string& AText);
  void ShowDelayedMessage(const std::string& AText);
  void SetStatus(const QString& AText);
  QString LoginScreenMessage() const;
  void SetCaption(const QString& AText);

  TMainApplication& FApplication;
  const TAuthorizePlugin& FPlugin;
  const int FIdleSeconds;
  QLabel* FCaption;
  QLabel* LogoImage;
  QStackedWidget* MainPageControl;
  QStackedWidget* PageControl;
  QLabel* lErrorText;
  QLineEdit* EditLogin;
  QLineEdit* EditPassword;
  QRadioButton* FLogOffItem;
  QRadioButton* FShutDownItem;
  QRadioButton* FRestartItem;
  QPushButton* ShutdownButton;
  QPushButton* LoginButton;
  QPushButton* CancelButton;
  QPlainTextEdit* MemoUA;
  QPushButton* AcceptButton;
  QPushButton* DeclineButton;

  bool Spaced = false;
  int FUnlockSecond = 0;
  bool FLogoffOption = false;
  bool FRequestRunning = false;
  // Counts the hidings: an answer that returns after one belongs to nobody.
  unsigned FHidings = 0;
  // The accepted check whose agreement is on screen, and the name typed for it.
  std::optional<TAuthResult> FPending;
  std::string FPendingUser;
};

}  // namespace kestrum
