#pragma once
// The lock form: a black cover over the whole root window that bypasses the
// window manager, with the moving picture and the dialogs as its children. It
// holds the keyboard and pointer of every input master through grabs on the
// root window while the desktop locker wants input held, and takes them (and
// its place on top) again whenever they are lost; meanwhile the keyboard maps
// have no grab-breaking actions.
#include <QAbstractNativeEventFilter>
#include <QLabel>
#include <QTimer>
#include <QWidget>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/local_link.h"
#include "platform/x11_screen_lock.h"
#include "uimodule/wanted_screen.h"

namespace kestrum {

class TAuthorizePlugin;
class TDesktopLocker;
class TEmergencyMessageForm;
class TLoginForm;
class TMessageInfo;

class TLockForm : public QWidget, public QAbstractNativeEventFilter {
 public:
  static constexpr int kTimerInterval = 200;
  static constexpr int kHoldInterval = 100;

  // ALoginIdleSeconds: the login dialog hides itself after so long without input.
  TLockForm(TDesktopLocker& ALocker, const TAuthorizePlugin& APlugin, int ALoginIdleSeconds);
  ~TLockForm() override;

  // Puts a screen of the desktop locker on the display.
  void Apply(const TWantedScreen& AScreen);
  void SetSwitches(const std::vector<locallink::TUISwitch>& ASwitches);
  void SetWorkstationText(const std::string& AText);
  // Puts a message of the desktop locker's queue on the message dialog.
  void ShowMessage(const TMessageInfo& AMessage);

  // Whether keyboard and pointer are grabbed now; nothing where this display
  // has no grabs (no X11 connection).
  std::optional<bool> InputGrabbed() const {
    return FScreenLock->Available() ? std::optional<bool>(FScreenLock->Grabbed()) : std::nullopt;
  }

  bool nativeEventFilter(const QByteArray& AEventType, void* AMessage, qintptr* AResult) override;

 protected:
  bool eventFilter(QObject* AWatched, QEvent* AEvent) override;
  void closeEvent(QCloseEvent* AEvent) override;
  void mouseReleaseEvent(QMouseEvent* AEvent) override;

 private:
  void ShowOnTop();
  void FitToRoot();
  void Hold();
  void RemoveGrabBreaks();
  void RestoreGrabBreaks();
  void BringToTopMost();
  void RenderPicture();
  void MovePicture();
  void ImageSwitchTimerTimer();
  void ShowEmergencyMBForm();
  // The dialog that fits the state, for a click or the space bar.
  void ShowLockDialog();
  // The dialog that comes with the cover without a click, if any.
  void ShowUnlockFormIfNeed();
  bool Switch(const char* AName) const;

  TDesktopLocker& FLocker;
  const TAuthorizePlugin& FPlugin;
  std::unique_ptr<platform::TX11ScreenLock> FScreenLock;
  TWantedScreen FScreen;
  std::vector<locallink::TUISwitch> FSwitches;
  std::string FWorkstationText;
  QLabel* SmallImage;
  TEmergencyMessageForm* FMessageForm;
  TLoginForm* FLoginForm;
  QTimer ImageSwitchTimer;
  QTimer FHoldTimer;
  int FBannerTime = 0;
  int FSlideTime = 0;
  int FSlidingInterval = 0;
  bool FGrabFailureReported = false;
  bool FKeyMapCheckQueued = false;
};

}  // namespace kestrum
