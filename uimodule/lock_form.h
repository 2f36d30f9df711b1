#pragma once
// The lock form: a black cover over the whole root window that bypasses the
// window manager, with the moving picture and the dialogs as its children. It
// holds the keyboard and pointer of every input master through grabs on the
// root window while the desktop locker wants input held, and takes them (and
// its place on top) again whenever they are lost; meanwhile the keyboard maps
// have no grab-breaking actions. Each hold tick looks at the cover as the X
// server sees it (destroyed, put into another window, hidden, resized, covered)
// and repairs it; a client that takes the input is ended (the grab watch). A
// lock not repaired within a second, and every client ended, is reported to the
// service as a lost lock. The form never ends the program on its own: that would
// free the grabs.
#include <QAbstractNativeEventFilter>
#include <QLabel>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/local_link.h"
#include "platform/x11_grab_watch.h"
#include "platform/x11_screen_lock.h"
#include "uimodule/wanted_screen.h"

namespace kestrum {

class TAuthorizePlugin;
class TDesktopLocker;
class TEmergencyMessageForm;
class TLoginForm;
class TMessageInfo;
class TSLUnlockForm;
class TUnlockForm;

class TLockForm : public QWidget, public QAbstractNativeEventFilter {
 public:
  static constexpr int kTimerInterval = 200;
  static constexpr int kHoldInterval = 100;
  // A lock broken for so long is reported as lost.
  static constexpr std::chrono::milliseconds kRepairBound{1000};

  // ALoginIdleSeconds: the login and unlock dialogs hide themselves after so long without input.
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
  // Whether what the desktop locker wants holds now, as the X server sees it:
  // while input is to be held, every grab (taken again first, without a gap);
  // while the cover is to be shown, the cover on the root window, viewable, of
  // the root's size and under no other client's window. True when nothing is to
  // be held. On the GUI thread.
  bool LockHolds();

  bool nativeEventFilter(const QByteArray& AEventType, void* AMessage, qintptr* AResult) override;

 protected:
  bool eventFilter(QObject* AWatched, QEvent* AEvent) override;
  void closeEvent(QCloseEvent* AEvent) override;
  void mouseReleaseEvent(QMouseEvent* AEvent) override;

 private:
  void ShowOnTop();
  void FitToRoot();
  void Hold();
  // The cover as the server sees it, repaired where it is not as it should be.
  void RepairCover();
  void RecreateCover();
  bool Holds();
  // The lock broken for longer than kRepairBound is reported once.
  void WatchRepairTime();
  void ReportEndedClients();
  void ReportLoss(const std::string& AReason);
  void SendLossReports();
  void WatchGrabs();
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
  std::unique_ptr<platform::TX11GrabWatch> FGrabWatch;
  std::unique_ptr<QSocketNotifier> FGrabWatchNotifier;
  bool FGrabWatchMissingReported = false;
  TWantedScreen FScreen;
  std::vector<locallink::TUISwitch> FSwitches;
  std::string FWorkstationText;
  QLabel* SmallImage;
  TEmergencyMessageForm* FMessageForm;
  TLoginForm* FLoginForm;
  TUnlockForm* FUnlockForm;
  TSLUnlockForm* FSLUnlockForm;
  // The dialog that fitted the state at the last Apply.
  TLockDialog FLastDialog = TLockDialog::None;
  QTimer ImageSwitchTimer;
  QTimer FHoldTimer;
  int FBannerTime = 0;
  int FSlideTime = 0;
  int FSlidingInterval = 0;
  bool FGrabFailureReported = false;
  bool FKeyMapCheckQueued = false;
  std::string FCoverFaults;
  std::optional<std::chrono::steady_clock::time_point> FBrokenSince;
  bool FBrokenReported = false;
  std::deque<std::string> FLossReports;
  bool FReporting = false;
};

}  // namespace kestrum
