/*
 * Full-screen, frameless, always-on-top cover that keeps an X11 workstation locked. Apply takes
 * the wanted screen state and, in that order, takes or releases the keyboard and mouse, picks the
 * dialog the locker wants, and shows or hides the cover and its child dialogs. While input is
 * held, FHoldTimer and the grab watch's socket call Hold. Hold grabs again, ends clients holding a
 * grab, repairs the cover window, and reports to the service any lock that stays broken longer
 * than kRepairBound. Application-wide Qt and native event filters swallow forbidden keys and mouse
 * events and queue repairs for X events, while ImageSwitchTimer swaps and moves the banner and
 * ticks the dialogs.
 */
#include "uimodule/lock_form.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFile>
#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QPixmap>
#include <QRandomGenerator>
#include <QScreen>

#include <exception>

#include <fmt/ranges.h>

#include "common/authorize_plugin.h"
#include "common/local_link.h"
#include "common/logger.h"
#include "platform/platform.h"
#include "uimodule/desktop_locker.h"
#include "uimodule/emergency_message_form.h"
#include "uimodule/key_filter.h"
#include "uimodule/lock_picture.h"
#include "uimodule/login_form.h"
#include "uimodule/main_application.h"
#include "uimodule/qt_x11.h"
#include "uimodule/sl_unlock_form.h"
#include "uimodule/unlock_form.h"

namespace kestrum {

namespace {

// QRandomGenerator::bounded needs a positive bound, so a bound of 1 or less gives 0; otherwise the
// result is uniform in [0, AUpper).
int RandomBelow(int AUpper) { return AUpper <= 1 ? 0 : QRandomGenerator::global()->bounded(AUpper); }

}  // namespace

// The window bypasses the window manager and stays on top. FGrabWatch reads FScreenLock in its
// initialiser, so FScreenLock must be declared before it.
TLockForm::TLockForm(TDesktopLocker& ALocker, const TAuthorizePlugin& APlugin, int ALoginIdleSeconds)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint |
                           Qt::WindowStaysOnTopHint),
      FLocker(ALocker),
      FPlugin(APlugin),
      FScreenLock(std::make_unique<platform::TX11ScreenLock>(QtX11Connection(), QtX11Display())),
      FGrabWatch(std::make_unique<platform::TX11GrabWatch>(QtX11Display(), FScreenLock->OwnClient())) {
  setWindowTitle("Workstation is locked. Click left mouse button to log in.");
  setObjectName("LockForm");
  setAutoFillBackground(true);
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, Qt::black);
  setPalette(palette);

  // The label holds the banner or station name: RenderPicture fills it and MovePicture places it.
  SmallImage = new QLabel(this);
  SmallImage->setObjectName("SmallImage");

  // The dialogs are children of the cover, so no other window can come between.
  FMessageForm = new TEmergencyMessageForm(FLocker, this);
  FLoginForm = new TLoginForm(TMainApplication::Instance(), FPlugin, this, ALoginIdleSeconds);
  FUnlockForm = new TUnlockForm(TMainApplication::Instance(), this, ALoginIdleSeconds);
  FSLUnlockForm = new TSLUnlockForm(TMainApplication::Instance(), this);

  ImageSwitchTimer.setInterval(kTimerInterval);
  QObject::connect(&ImageSwitchTimer, &QTimer::timeout, [this] { ImageSwitchTimerTimer(); });
  FHoldTimer.setInterval(kHoldInterval);
  QObject::connect(&FHoldTimer, &QTimer::timeout, [this] { Hold(); });

  // Both filters are installed on the whole application, so key and mouse events for the dialogs
  // pass eventFilter too, and every X event passes nativeEventFilter; the destructor removes both.
  qApp->installEventFilter(this);
  qApp->installNativeEventFilter(this);
  if (!FScreenLock->Available()) TLogger::Info("No X11 display: the lock holds no input");
  // What a StationDesk ended while locked took out of the keyboard maps (until this
  // one locks, nothing holds the input that those keys could free).
  RestoreGrabBreaks();
}

TLockForm::~TLockForm() {
  qApp->removeNativeEventFilter(this);
  qApp->removeEventFilter(this);
  // StationDesk ends while it holds input: the keyboard maps are left as they were found.
  if (FScreen.InputHeld) RestoreGrabBreaks();
}

void TLockForm::Apply(const TWantedScreen& AScreen) {
  // The previous state is read before FScreen is replaced: only the change to held edits the
  // keyboard maps and opens the grab watch, and only a newly shown cover goes through ShowOnTop.
  const bool wasShown = FScreen.LockFormShown;
  const bool wasHeld = FScreen.InputHeld;
  FScreen = AScreen;
  // Input first: the cover never shows while the keyboard is still elsewhere.
  if (AScreen.InputHeld) {
    // The keys that would break the grab lose their action before the grab is taken.
    if (!wasHeld) {
      RemoveGrabBreaks();
      WatchGrabs();
    }
    FGrabWatch->SetHeld(true);
    // One hold at once, then FHoldTimer repeats it every kHoldInterval.
    Hold();
    FHoldTimer.start();
  } else {
    FHoldTimer.stop();
    FGrabWatch->SetHeld(false);
    if (FScreenLock->Grabbed()) FScreenLock->Ungrab();
    // These resets let the next lock report a grab failure and a broken lock afresh.
    FGrabFailureReported = false;
    FBrokenSince.reset();
    FBrokenReported = false;
    RestoreGrabBreaks();
  }
  // With the cover hidden no dialog is wanted; dialogChanged compares this dialog with the one
  // from the last Apply.
  const TLockDialog dialog = AScreen.LockFormShown ? FLocker.DialogToShow() : TLockDialog::None;
  const bool dialogChanged = dialog != FLastDialog;
  FLastDialog = dialog;
  // Hidden explicitly: a child only hidden with the cover would come back with it.
  // A dialog that no longer fits the state goes.
  if (!AScreen.LoginFormAllowed) FLoginForm->hide();
  if (dialog != TLockDialog::Unlock) FUnlockForm->hide();
  if (dialog != TLockDialog::SessionLimit) FSLUnlockForm->hide();
  if (AScreen.LockFormShown) {
    // A cover not shown before, or one the toolkit reports hidden, is shown fresh, and ShowOnTop
    // also picks the dialog.
    if (!wasShown || !isVisible()) {
      ShowOnTop();
    } else if (dialogChanged) {
      // The cover stays, the state changed under it (the session-limit check failed).
      ShowUnlockFormIfNeed();
    }
  } else if (isVisible()) {
    // The banner timer stops with the cover.
    ImageSwitchTimer.stop();
    hide();
  }
  if (AScreen.MessageFormShown) {
    FMessageForm->ShowOnTop();
  } else {
    FMessageForm->hide();
  }
}

void TLockForm::Hold() {
  // Input not held: the timer and queued callbacks that fire after a release do nothing.
  if (!FScreen.InputHeld) return;
  // The grab watch's pending events are processed before the grab is tried.
  FGrabWatch->Process();
  std::string error;
  bool grabbed = FScreenLock->Grab(error);
  // Somebody holds what the lock should: the clients that asked for it are ended, and it is the lock's again.
  if (!grabbed && FGrabWatch->EndGrabbers()) grabbed = FScreenLock->Grab(error);
  if (grabbed) {
    FGrabWatch->GrabHeld();
    if (FGrabFailureReported) TLogger::Info("Keyboard and mouse are held again");
    FGrabFailureReported = false;
  } else if (!FGrabFailureReported) {
    // Reported once per failure; the timer keeps trying while the cover stays.
    TLogger::Warning("Can not grab keyboard and mouse: " + error);
    FGrabFailureReported = true;
  }
  // Clients the watch has ended, in this hold or earlier, are each reported as a loss.
  ReportEndedClients();
  // Not before the toolkit has shown it: the first hold comes before the cover.
  if (FScreen.LockFormShown && isVisible()) RepairCover();
  // Runs on every hold, so a lock that stays broken is timed from the first failing check.
  WatchRepairTime();
}

void TLockForm::RepairCover() {
  // The X server is asked about the cover window by its native id. With no X display, or with a
  // cover that holds, only the fault record is cleared.
  const auto cover = static_cast<std::uint32_t>(winId());
  const platform::TX11ScreenLock::TCoverState state = FScreenLock->CoverState(cover);
  if (!FScreenLock->Available() || state.Holds()) {
    if (!FCoverFaults.empty()) TLogger::Info("The lock form covers the screen again");
    FCoverFaults.clear();
    return;
  }
  // Told once for each new kind of fault, not at every tick.
  const std::string faults = state.Faults();
  if (faults != FCoverFaults) TLogger::Warning("Lock form: " + faults + "; repaired");
  FCoverFaults = faults;
  // A window that is gone cannot be mended in place, so the widget's native window is built again.
  if (!state.Exists) {
    RecreateCover();
    return;
  }
  // A cover under another parent is moved back to the root; mapping is only ensured once the
  // parent is the root already.
  if (!state.ParentIsRoot) {
    FScreenLock->ReparentToRoot(cover);
  } else if (!state.Viewable) {
    FScreenLock->EnsureMapped(cover);
  }
  if (!state.RootSized) {
    // The Qt geometry is fitted first, then the X window itself.
    FitToRoot();
    FScreenLock->FitToRoot(cover);
  }
  BringToTopMost();
}

void TLockForm::RecreateCover() {
  // The window died on the server while the toolkit still takes it for shown;
  // its native children (the dialogs) died with it.
  const bool messageShown = FMessageForm->isVisible();
  const bool loginShown = FLoginForm->isVisible();
  const bool unlockShown = FUnlockForm->isVisible();
  const bool slShown = FSLUnlockForm->isVisible();
  // The screen lock is told there is no cover while the old window goes; ShowOnTop passes the new
  // window's id.
  FScreenLock->SetCover(0);
  ImageSwitchTimer.stop();
  hide();
  // Destroys the native window and its subwindows; show() in ShowOnTop creates a new native
  // window.
  destroy(true, true);
  ShowOnTop();
  if (messageShown) {
    FMessageForm->ShowOnTop();
  } else if (slShown) {
    FSLUnlockForm->ShowOnTop();
  } else if (unlockShown) {
    FUnlockForm->ShowOnTop();
  } else if (loginShown) {
    FLoginForm->ShowOnTop();
  }
}

bool TLockForm::Holds() {
  // True when each thing the state asks for is in place: the grab while input is held, and a cover
  // that holds while the form is shown. A state that asks for neither always holds.
  if (FScreen.InputHeld && !FScreenLock->Grabbed()) return false;
  if (FScreen.LockFormShown && !FScreenLock->CoverState(static_cast<std::uint32_t>(winId())).Holds()) return false;
  return true;
}

bool TLockForm::LockHolds() {
  // The grab and cover are refreshed first, then the answer is the one Holds gives.
  if (FScreen.InputHeld) Hold();
  return Holds();
}

void TLockForm::WatchRepairTime() {
  // FBrokenSince marks the first failing check. Once the lock has stayed broken for kRepairBound
  // it is reported, and then once only until it holds again; e.g. broken at t and still broken at
  // t + kRepairBound: reported; still broken later: silent.
  if (Holds()) {
    if (FBrokenReported) TLogger::Info("The lock holds again");
    FBrokenSince.reset();
    FBrokenReported = false;
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  if (!FBrokenSince) FBrokenSince = now;
  if (FBrokenReported || now - *FBrokenSince < kRepairBound) return;
  FBrokenReported = true;
  std::string what;
  if (!FScreenLock->Grabbed()) what = "keyboard and mouse are not held";
  // The message names each failing part, joined by "; ".
  if (!FCoverFaults.empty()) what += std::string(what.empty() ? "" : "; ") + "the cover is " + FCoverFaults;
  ReportLoss(fmt::format("the lock was not repaired within {} ms: {}", kRepairBound.count(), what));
}

void TLockForm::WatchGrabs() {
  // Opens the grab watch if needed and hangs a socket notifier on its connection, so its X events
  // are processed as they arrive and not only at each hold.
  if (!FGrabWatch->Available()) FGrabWatch->Open();
  if (!FGrabWatch->Available()) {
    if (!FGrabWatchMissingReported) {
      TLogger::Warning("Other clients' grabs cannot be told apart (" + FGrabWatch->Error() +
                       "): a grab taken from the lock is only reported");
    }
    FGrabWatchMissingReported = true;
    FGrabWatchNotifier.reset();
    return;
  }
  const int descriptor = FGrabWatch->Descriptor();
  // A notifier already on the same descriptor is kept; a new descriptor after a reopen gets a new
  // notifier, which replaces the old one.
  if (FGrabWatchNotifier && FGrabWatchNotifier->socket() == descriptor) return;
  FGrabWatchNotifier = std::make_unique<QSocketNotifier>(descriptor, QSocketNotifier::Read);
  QObject::connect(FGrabWatchNotifier.get(), &QSocketNotifier::activated, this, [this] {
    FGrabWatch->Process();
    if (!FGrabWatch->Available()) {
      // Its connection was ended: opened again with the next lock, or now while input is held.
      FGrabWatchNotifier->setEnabled(false);
      TLogger::Warning("The grab watch lost its connection: " + FGrabWatch->Error());
      QTimer::singleShot(0, this, [this] {
        if (FScreen.InputHeld) WatchGrabs();
      });
      return;
    }
    // A client ended: the lock takes back at once what it took.
    if (FScreen.InputHeld) Hold();
  });
}

void TLockForm::ReportEndedClients() {
  // TakeEnded hands over the ended clients, so each is reported only once.
  for (const auto& ended : FGrabWatch->TakeEnded()) {
    ReportLoss(fmt::format("the X client {:#x} was ended: {}", ended.Client, ended.Why));
  }
}

void TLockForm::ReportLoss(const std::string& AReason) {
  TLogger::Warning("The lock was lost: " + AReason + "; the service is told");
  // Logged at once and queued, so several losses go out in order from one SendLossReports.
  FLossReports.push_back(AReason);
  // Never from the middle of a hold: the request waits in an event loop of its own.
  QTimer::singleShot(0, this, [this] { SendLossReports(); });
}

void TLockForm::SendLossReports() {
  // DoServiceRequest waits in its own event loop, where another queued SendLossReports can run.
  // That one returns here, and the running loop drains the queue, including reasons added
  // meanwhile.
  if (FReporting) return;
  FReporting = true;
  TMainApplication& application = TMainApplication::Instance();
  while (!FLossReports.empty()) {
    const std::string reason = FLossReports.front();
    FLossReports.pop_front();
    std::string answer;
    if (!application.DoServiceRequest(
            locallink::LockLostRequest(application.SessionId(), reason, locallink::NewMessageKey()), answer)) {
      TLogger::Warning("The service did not take the report of the lost lock");
    }
  }
  FReporting = false;
}

void TLockForm::RemoveGrabBreaks() {
  // Called when input is first held and again after keyboard-map changes while held; both the
  // action list and the error may be empty.
  const auto change = FScreenLock->RemoveGrabBreaks();
  if (!change.Actions.empty()) {
    TLogger::Info(fmt::format("Grab-break actions removed from the keyboard map while locked: {}",
                              fmt::join(change.Actions, ", ")));
  }
  if (!change.Error.empty()) {
    TLogger::Warning("Grab-break actions could not all be removed from the keyboard map: " + change.Error);
  }
}

void TLockForm::RestoreGrabBreaks() {
  // Called at construction, on release and in the destructor; nothing is logged when nothing
  // changed.
  const auto change = FScreenLock->RestoreGrabBreaks();
  if (!change.Actions.empty()) {
    TLogger::Info(fmt::format("Grab-break actions restored to the keyboard map: {}", fmt::join(change.Actions, ", ")));
  }
  if (!change.Error.empty()) {
    TLogger::Warning("Grab-break actions could not all be restored to the keyboard map: " + change.Error);
  }
}

void TLockForm::ShowOnTop() {
  // Fitted before show so the window maps at the root's size; the banner and slide clocks restart
  // from 0.
  FitToRoot();
  FBannerTime = 0;
  FSlideTime = 0;
  FSlidingInterval = GetSlideTime(TMainApplication::Instance().Settings().BannerTimeout());
  SetWorkstationText(TMainApplication::Instance().Hostname());
  show();
  // Comes after show, so the screen lock watches the native window that was just shown.
  FScreenLock->SetCover(static_cast<std::uint32_t>(winId()));
  BringToTopMost();
  activateWindow();
  ImageSwitchTimer.start();
  ShowUnlockFormIfNeed();
}

void TLockForm::FitToRoot() {
  // When the X root size is unknown, Qt's virtual desktop is used instead; e.g. a 3840x1080 root
  // gives geometry (0, 0, 3840, 1080). setGeometry runs only when that differs.
  platform::TRootSize size = FScreenLock->RootSize();
  if (size.Width <= 0 || size.Height <= 0) {
    const QRect desktop = QGuiApplication::primaryScreen()->virtualGeometry();
    size = {desktop.width(), desktop.height()};
  }
  if (geometry() != QRect(0, 0, size.Width, size.Height)) setGeometry(0, 0, size.Width, size.Height);
}

void TLockForm::BringToTopMost() {
  // Raises the cover, then at most one dialog, in the order message, session limit, unlock, login.
  // A visible higher dialog that declines CheckEnableForeground still keeps the lower ones from
  // being raised.
  if (!isVisible()) return;
  FScreenLock->Raise(static_cast<std::uint32_t>(winId()), {});
  if (FMessageForm->isVisible()) {
    FMessageForm->raise();
  } else if (FSLUnlockForm->isVisible()) {
    if (FSLUnlockForm->CheckEnableForeground()) FSLUnlockForm->raise();
  } else if (FUnlockForm->isVisible()) {
    if (FUnlockForm->CheckEnableForeground()) FUnlockForm->raise();
  } else if (FLoginForm->isVisible() && FLoginForm->CheckEnableForeground()) {
    FLoginForm->raise();
  }
}

bool TLockForm::Switch(const char* AName) const {
  // The first entry with the name decides; it is on only when its value is exactly "1", and a
  // missing name is off.
  for (const auto& item : FSwitches) {
    if (item.Name == AName) return item.Value == "1";
  }
  return false;
}

void TLockForm::SetSwitches(const std::vector<locallink::TUISwitch>& ASwitches) {
  FSwitches = ASwitches;
  // The same switches go to all three dialogs.
  FLoginForm->SetSwitches(ASwitches);
  FUnlockForm->SetSwitches(ASwitches);
  FSLUnlockForm->SetSwitches(ASwitches);
}

void TLockForm::SetWorkstationText(const std::string& AText) {
  FWorkstationText = AText;
  RenderPicture();
}

void TLockForm::RenderPicture() {
  // There are two layouts. One is the station name alone, sized to the screen width by
  // StationNameFontSize. The other is the name in grey above the next banner, with logo.png when
  // the banner is missing or won't load. Before the widget has a size an 800x600 screen is
  // assumed.
  const QString name = QString::fromStdString(FWorkstationText);
  const QSize screen = size().isEmpty() ? QSize(800, 600) : size();
  QPixmap picture;
  if (Switch("ShowOnlyStationName")) {
    QFont font("Tahoma", 50, QFont::Bold);
    // Measured at 50 pt first, so StationNameFontSize can scale from that width.
    const int width = QFontMetrics(font).horizontalAdvance(name);
    font.setPointSize(StationNameFontSize(screen.width(), width));
    const QFontMetrics metrics(font);
    // max(1, …) keeps an empty name from making a null pixmap.
    picture = QPixmap(std::max(1, metrics.horizontalAdvance(name)), std::max(1, metrics.height()));
    picture.fill(Qt::black);
    QPainter painter(&picture);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(0, metrics.ascent(), name);
  } else {
    const std::string dataFolder = platform::Current().GetFolders().ProgramDataFolder();
    const std::string banner = TMainApplication::Instance().GetNextBanner();
    QPixmap image;
    if (!banner.empty()) image.load(QString::fromStdString(dataFolder + "Banners/" + banner + ".png"));
    if (image.isNull()) image.load(QString::fromStdString(dataFolder + "logo.png"));
    QFont stationFont("Tahoma");
    // E.g. on a 1080 px screen the name is 1080 / 33 = 32 px high, and the image starts 1.5 line
    // heights below the top.
    stationFont.setPixelSize(std::max(1, screen.height() / 33));
    const QFontMetrics station(stationFont);
    const int lineHeight = name.isEmpty() ? 0 : station.height();
    // The picture is as wide as the wider of the image and the name, and at least 1 px.
    const int width = std::max({image.isNull() ? 0 : image.width(), station.horizontalAdvance(name), 1});
    const int top = static_cast<int>(std::lround(1.5 * lineHeight));
    picture = QPixmap(width, std::max(1, top + (image.isNull() ? 0 : image.height())));
    picture.fill(Qt::black);
    QPainter painter(&picture);
    painter.setFont(stationFont);
    painter.setPen(QColor(128, 128, 128));
    painter.drawText(QRect(0, 0, width, lineHeight), Qt::AlignHCenter | Qt::AlignTop, name);
    if (!image.isNull()) painter.drawPixmap((width - image.width()) / 2, top, image);
  }
  SmallImage->setPixmap(picture);
  SmallImage->resize(picture.size());
  // Centred first, then MovePicture places it at a slide offset.
  SmallImage->move((screen.width() - picture.width()) / 2, (screen.height() - picture.height()) / 2);
  MovePicture();
}

void TLockForm::MovePicture() {
  const QSize screen = size();
  // Each offset comes from SlideOffset, with RandomBelow as its random source.
  SmallImage->move(SlideOffset(screen.width(), SmallImage->width(), RandomBelow),
                   SlideOffset(screen.height(), SmallImage->height(), RandomBelow));
}

void TLockForm::ImageSwitchTimerTimer() {
  if (!isVisible()) return;
  const int bannerTimeout = TMainApplication::Instance().Settings().BannerTimeout();
  // The clocks count milliseconds in steps of kTimerInterval. When FBannerTime passes the banner
  // timeout, the picture is rebuilt with the next banner and FSlideTime is set to -kTimerInterval,
  // so the step below brings it to 0.
  FBannerTime += kTimerInterval;
  if (FBannerTime > bannerTimeout) {
    FBannerTime = 0;
    SetWorkstationText(FWorkstationText);
    FSlideTime = -kTimerInterval;
    FSlidingInterval = GetSlideTime(bannerTimeout);
  }
  FSlideTime += kTimerInterval;
  FitToRoot();
  // When FSlideTime passes the sliding interval, the picture moves and the slide clock restarts.
  if (FSlideTime > FSlidingInterval) {
    FSlideTime = 0;
    MovePicture();
  }
  BringToTopMost();
  // Every tick, each dialog gets 1000 / kTimerInterval; e.g. 4 at a 250 ms interval.
  FUnlockForm->SecondTick(1000 / kTimerInterval);
  FSLUnlockForm->SecondTick(1000 / kTimerInterval);
  FLoginForm->SecondTick(1000 / kTimerInterval);
}

void TLockForm::ShowEmergencyMBForm() {
  // Only with an emergency message on record; the other dialogs are hidden first, so the message
  // is the only one shown.
  if (!FLocker.GetLastEmergencyMessage()) return;
  FLoginForm->hide();
  FUnlockForm->hide();
  FSLUnlockForm->hide();
  FMessageForm->ShowOnTop();
}

void TLockForm::ShowMessage(const TMessageInfo& AMessage) { FMessageForm->ShowMessage(AMessage); }

void TLockForm::ShowLockDialog() {
  switch (FLocker.DialogToShow()) {
    case TLockDialog::EmergencyMessage:
      ShowEmergencyMBForm();
      break;
    case TLockDialog::Login:
      FLoginForm->ShowOnTop();
      break;
    case TLockDialog::Unlock:
      FUnlockForm->ShowOnTop();
      break;
    case TLockDialog::SessionLimit:
      FSLUnlockForm->ShowOnTop();
      break;
    case TLockDialog::None:
      break;
  }
}

void TLockForm::ShowUnlockFormIfNeed() {
  const TLockDialog dialog = FLocker.DialogToShow();
  // The plug-in is asked only when the login dialog is the one that fits.
  if (ShowDialogAtOnce(dialog, dialog == TLockDialog::Login && FPlugin.ShowLoginFormImmediate())) ShowLockDialog();
}

void TLockForm::mouseReleaseEvent(QMouseEvent*) { ShowLockDialog(); }

// Closing is refused; the cover goes only through Apply.
void TLockForm::closeEvent(QCloseEvent* AEvent) { AEvent->ignore(); }

bool TLockForm::eventFilter(QObject* AWatched, QEvent* AEvent) {
  // Runs for every object in the application. A key's X keysym and keycode become a virtual key
  // and scan code for FilterKey, with accessibility off, and a swallowed key reaches no widget.
  switch (AEvent->type()) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease: {
      const auto* key = static_cast<const QKeyEvent*>(AEvent);
      const auto keysym = key->nativeVirtualKey();
      const TKeyEvent event{VirtualKeyOfKeysym(keysym), ScanCodeOfKey(keysym, key->nativeScanCode()),
                            key->modifiers().testFlag(Qt::ControlModifier),
                            key->modifiers().testFlag(Qt::AltModifier), key->modifiers().testFlag(Qt::MetaModifier)};
      if (FilterKey(FScreen.Keyboard, false, event) == TKeyVerdict::Swallow) return true;
      // A released Space opens the dialog, as a click on the cover does.
      if (AEvent->type() == QEvent::KeyRelease && key->key() == Qt::Key_Space && isVisible()) ShowLockDialog();
      // Esc acknowledges the message, wherever the focus is; only the press itself,
      // as a held key repeats and would take the next message along.
      if (AEvent->type() == QEvent::KeyPress && key->key() == Qt::Key_Escape && FMessageForm->isVisible()) {
        if (!key->isAutoRepeat()) FMessageForm->Acknowledge();
        return true;
      }
      break;
    }
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
      // With MouseFilter on, every mouse event in the application is swallowed, dialogs included.
      if (FScreen.MouseFilter) return true;
      break;
    default:
      break;
  }
  return QWidget::eventFilter(AWatched, AEvent);
}

bool TLockForm::nativeEventFilter(const QByteArray& AEventType, void* AMessage, qintptr*) {
  // Interpret turns each xcb event into a set of effect bits. Qt always handles the event as well,
  // since the filter returns false.
  if (AEventType != "xcb_generic_event_t") return false;
  unsigned effect = FScreenLock->Interpret(AMessage);
  if ((effect & platform::TX11ScreenLock::eeKeyMapChanged) != 0) {
    // One change of a map is reported for every keyboard it reached: one look at the maps for all.
    if (FKeyMapCheckQueued) {
      effect &= ~platform::TX11ScreenLock::eeKeyMapChanged;
    } else {
      FKeyMapCheckQueued = true;
    }
  }
  if (effect == platform::TX11ScreenLock::eeNone) return false;
  // Never in the middle of Qt's own event handling: the next turn of the loop.
  QTimer::singleShot(0, this, [this, effect] {
    // Cleared as the queued check starts, so a map change after this point queues a new one.
    if ((effect & platform::TX11ScreenLock::eeKeyMapChanged) != 0) FKeyMapCheckQueued = false;
    try {
      if ((effect & platform::TX11ScreenLock::eeGrabLost) != 0) Hold();
      // An unmapped cover is handled by Hold, which repairs it while the form is shown.
      if ((effect & platform::TX11ScreenLock::eeCoverUnmapped) != 0 && FScreen.LockFormShown) Hold();
      if ((effect & platform::TX11ScreenLock::eeCoverReparented) != 0 && FScreen.LockFormShown && isVisible()) {
        FScreenLock->ReparentToRoot(static_cast<std::uint32_t>(winId()));
      }
      // Made anew only when it is gone indeed: the server tells of it twice.
      if ((effect & (platform::TX11ScreenLock::eeCoverDestroyed | platform::TX11ScreenLock::eeCoverReparented)) != 0 &&
          FScreen.LockFormShown) {
        RepairCover();
      }
      // A resized root refits the cover only while it is visible.
      if ((effect & platform::TX11ScreenLock::eeRootResized) != 0 && isVisible()) FitToRoot();
      if ((effect & (platform::TX11ScreenLock::eeRestack | platform::TX11ScreenLock::eeCoverUnmapped |
                     platform::TX11ScreenLock::eeCoverReparented)) != 0) {
        BringToTopMost();
      }
      if ((effect & platform::TX11ScreenLock::eeKeyMapChanged) != 0 && FScreen.InputHeld) RemoveGrabBreaks();
    } catch (const std::exception& e) {
      TLogger::Warning(std::string("Lock form: ") + e.what());
    }
  });
  return false;
}

}  // namespace kestrum
