/*
 * Drives the inactivity rule from a Qt timer on the GUI thread. Every kPassInterval the timer
 * calls Pass, which gathers the settings' texts, the desktop's idle time and the time since logon
 * through Inputs, and asks InactivityPass what to do. It turns the answer into showing, updating
 * or hiding the logoff wait form and, when due, into the service's idle action. Resume and Suspend
 * start and stop the timer, and Suspend also hides the form. FRest, FActing and FPassCount carry
 * state from one pass to the next: the rest after an action, a guard while that action is awaited,
 * and a counter that thins the settings log.
 */
#include "uimodule/inactivity_thread.h"

#include <exception>

#include <fmt/format.h>

#include "common/logger.h"
#include "common/station_action.h"
#include "uimodule/logoff_wait_form.h"
#include "uimodule/main_application.h"

namespace kestrum {

// Without ANow the system clock is used; whichever clock is kept decides the time since logon in
// Inputs.
TInactivityThread::TInactivityThread(TMainApplication& AApplication, platform::IDesktop& ADesktop,
                                     TLogoffWaitForm& AForm, TNow ANow)
    : FApplication(AApplication),
      FDesktop(ADesktop),
      FForm(AForm),
      FNow(ANow ? std::move(ANow) : TNow([] { return std::chrono::system_clock::now(); })) {
  FTimer.setInterval(kPassInterval);
  QObject::connect(&FTimer, &QTimer::timeout, [this] { Pass(); });
}

void TInactivityThread::Resume() {
  // A Resume on a running watch keeps its counters; only a fresh start clears the log counter and
  // any rest left from an earlier action.
  if (FTimer.isActive()) return;
  FPassCount = 0;
  FRest = 0;
  FTimer.start();
}

void TInactivityThread::Suspend() {
  // Stopping the timer alone would leave a countdown on screen, so the form is hidden too.
  FTimer.stop();
  CloseFormSync();
}

void TInactivityThread::CloseFormSync() {
  if (FForm.isVisible()) FForm.hide();
}

TInactivityInputs TInactivityThread::Inputs() {
  TSettings& settings = FApplication.Settings();
  TInactivityInputs inputs;
  inputs.InactivityTime = settings.InactivityTime();
  inputs.WarningTime = settings.InactivityFormShowTime();
  inputs.IdleMs = FDesktop.IdleMilliseconds();
  // LogonTime is read as seconds since the epoch; 0 or less leaves SinceLogonMs empty, and then
  // the rule does not cap the idle time.
  if (const std::int64_t logon = FApplication.LogonTime(); logon > 0) {
    const auto since = FNow() - std::chrono::system_clock::time_point(std::chrono::seconds(logon));
    // A logon time later than now gives a negative duration, which is clamped to 0; e.g. logon at
    // 1000 s and now at 1090.5 s gives 90500 ms.
    inputs.SinceLogonMs =
        static_cast<std::uint64_t>(std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(since).count()));
  }
  // With custom authentication off the watch may always act; with it on, only after the custom
  // user has logged in.
  inputs.MayAct = !FApplication.CustomAuthentificationEnabled() || FApplication.CustomUserLogginned();
  return inputs;
}

void TInactivityThread::Pass() {
  // The service's answer is awaited in an event loop of its own: no pass meanwhile.
  if (FActing) return;
  // After an action the next kRestPasses passes (10 s at a 1 s interval) read nothing and do
  // nothing.
  if (FRest > 0) {
    --FRest;
    return;
  }
  try {
    const TInactivityInputs inputs = Inputs();
    // The settings are logged on the first pass after Resume and then on every 60th pass, about
    // once a minute.
    if (FPassCount++ % 60 == 0) {
      TLogger::Finest(fmt::format("Inactivity options values \"{}\",\"{}\"", inputs.InactivityTime, inputs.WarningTime));
    }
    const TInactivityPass pass = InactivityPass(inputs);
    // This is logged only once for the watch's lifetime, and the form is left as it is.
    if (pass.NoIdleSource) {
      if (!FNoIdleSourceReported) TLogger::Finer("The display does not tell its idle time: the inactivity watch waits");
      FNoIdleSourceReported = true;
      return;
    }
    const TStationAction action = IdleAction(FApplication.Settings().IdleTimeoutAction(), FApplication.MultiSession());
    switch (pass.Countdown) {
      case TInactivityPass::TCountdown::Close:
        CloseFormSync();
        break;
      case TInactivityPass::TCountdown::Show:
        // Logged only when the form comes up, not on each second of the countdown.
        if (FForm.isHidden()) {
          TLogger::Info(fmt::format("Idle countdown shown: {} {}", CountdownSentence(action).toStdString(),
                                    CountdownText(pass.RemainingSeconds).toStdString()));
        }
        FForm.SetAction(action);
        // _remainingTime keeps the last value shown, readable from outside.
        _remainingTime = pass.RemainingSeconds;
        FForm.ShowTime(_remainingTime);
        FForm.ShowOnTop();
        break;
      case TInactivityPass::TCountdown::Keep:
        break;
    }
    if (pass.Act) {
      TLogger::Fine(fmt::format("It is making logoff because of there is inactivity. Time = {}", pass.IdleMs));
      // FActing makes the timer's passes return at once while DoStationAction waits in its own
      // event loop; the catch clears it too, so an exception cannot leave the watch stopped.
      FActing = true;
      const auto done = FApplication.DoStationAction(TActionReason::Idle, std::nullopt);
      FActing = false;
      if (!done) TLogger::Info("The service did not carry out the idle action");
      // The rest starts whether or not the service carried out the action.
      FRest = kRestPasses;
    }
  } catch (const std::exception& e) {
    FActing = false;
    TLogger::Warning(std::string("Inactivity thread error ") + e.what());
  }
}

}  // namespace kestrum
