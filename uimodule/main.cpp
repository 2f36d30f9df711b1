// StationDesk, the UI module of one graphical session: `stationdesk <service port>
// <session id>`, started by the station service with the session's link key on
// descriptor 3 and its command server's listening socket on descriptor 4.
//
// Exit codes: 0 normal end, or another StationDesk already serves the session;
// 1 an unexpected error; 2 no session id; 3 no link key; 4 the command server cannot listen;
// 5 the service did not give the session's state; 6 the service is not there: no
// answer on its port, or an answer that is not its answer to this session (5 and
// 6 only when not started for a locked screen: that one asks until it answers).
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/authorize_plugin.h"
#include "common/link_client.h"
#include "common/local_link.h"
#include "common/logger.h"
#include "platform/listening_socket.h"
#include "platform/platform.h"
#include "platform/secret_input.h"
#include "platform/single_instance.h"
#include "uimodule/command_line.h"
#include "uimodule/desk_log.h"
#include "uimodule/gui_thread.h"
#include "platform/x11_idle_time.h"
#include "uimodule/inactivity_thread.h"
#include "uimodule/lock_form.h"
#include "uimodule/logoff_button_form.h"
#include "uimodule/logoff_wait_form.h"
#include "uimodule/qt_x11.h"
#include "uimodule/login_form.h"
#include "uimodule/main_application.h"
#include "uimodule/main_form.h"
#include "uimodule/web_server.h"

namespace {

enum TExitCode {
  kExitOk = 0,
  kExitFailed = 1,
  kExitNoSession = 2,
  kExitNoKey = 3,
  kExitNoListener = 4,
  kExitNoStatus = 5,
  kExitNoService = 6,
};

// The login dialog's time without input before it hides itself. A simulated
// station (the tests) may shorten it with KESTRUM_LOGIN_IDLE_SECONDS.
int LoginIdleSeconds() {
  const char* value = std::getenv("KESTRUM_LOGIN_IDLE_SECONDS");
  if (value == nullptr || kestrum::platform::Current().Name() != "sim") return kestrum::TLoginForm::kIdleSeconds;
  const int seconds = std::atoi(value);
  return seconds > 0 ? seconds : kestrum::TLoginForm::kIdleSeconds;
}

// Said on stderr (for whoever started it) and in the log.
void Refuse(const std::string& AText) {
  std::fprintf(stderr, "%s\n", AText.c_str());
  kestrum::TLogger::Severe(AText);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kestrum;
  const TDeskCommandLine commandLine = ParseDeskCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (!commandLine.SessionId) {
    Refuse("StationDesk needs its session id on the command line; it is started by the station service");
    return kExitNoSession;
  }
  const std::uint32_t sessionId = *commandLine.SessionId;

  // Nobody else, not even a process of the same account, may read the link key
  // out of this process's memory or stop it under a tracer.
  const bool protectedProcess = platform::ProtectFromInspection();

  // First of all: any file opened before would take descriptor 3 or 4.
  const int handedSocket = platform::IsInheritedUnixListener(locallink::kListenerDescriptor) ||
                                   platform::InheritedListenerPort(locallink::kListenerDescriptor)
                               ? locallink::kListenerDescriptor
                               : -1;
  std::string keyError;
  auto key = platform::ReadSecretFromDescriptor(locallink::kLinkKeyDescriptor, locallink::kLinkKeySize, keyError);

  platform::TSingleInstance instance(DeskLockFileName(sessionId));
  // Another StationDesk serves this session: end at once, without a word.
  if (instance.State() == platform::TSingleInstance::TState::HeldElsewhere) return kExitOk;

  TDeskLog log(TDeskLog::LogFileName(sessionId));
  TLogger::Info("Initialized");
  if (!protectedProcess) TLogger::Warning("StationDesk could not keep other processes out of its memory");
  if (instance.State() == platform::TSingleInstance::TState::Failed) {
    TLogger::Warning("One StationDesk per session is not assured: " + instance.Error());
  }

  if (!key) {
    Refuse(fmt::format("StationDesk needs its link key on descriptor {}; it is started by the station service ({})",
                       locallink::kLinkKeyDescriptor, keyError));
    return kExitNoKey;
  }

  TDeskApplication application(argc, argv);
  TMainForm mainForm;
  TWebServer server;
  TMainApplication& mainApplication = TMainApplication::Instance();
  // Custom logon's plug-in, beside the program; its absence changes nothing here
  // (the service says whether custom logon is in force).
  const TAuthorizePlugin authorize;
  TLockForm lockForm(mainApplication.DesktopLocker(), authorize, LoginIdleSeconds());
  TLogoffButtonForm logoffButton(mainApplication, authorize.IsPresent());
  TLogoffWaitForm countdown;
  platform::TX11IdleTime idleTime(QtX11Display());
  TInactivityThread inactivity(mainApplication, idleTime, countdown);
  // The logoff button is up only while the lock form is not.
  mainApplication.DesktopLocker().SetScreenApplier([&lockForm, &logoffButton](const TWantedScreen& AScreen) {
    lockForm.Apply(AScreen);
    logoffButton.ShowIfNeed(AScreen.LockFormShown);
  });
  // The watch runs while an inactivity time is set, and never where the display
  // cannot be held (it would act on an idle time it cannot see whole).
  const auto followInactivity = [&mainApplication, &inactivity, &idleTime] {
    if (mainApplication.LockHoldsInput() && idleTime.Available() &&
        ReadMinutes(mainApplication.Settings().InactivityTime())) {
      inactivity.Resume();
    } else {
      inactivity.Suspend();
    }
  };
  mainApplication.SetInactivityHandler(followInactivity);
  mainApplication.DesktopLocker().SetMessageShower(
      [&lockForm](const TMessageInfo& AMessage) { lockForm.ShowMessage(AMessage); });
  // What the lock answer reports to the service.
  mainApplication.SetLockHoldReader(
      [&lockForm] { return TLockHold{.CoverShown = lockForm.isVisible(), .InputGrabbed = lockForm.InputGrabbed()}; });
  mainApplication.DesktopLocker().SetHoldCheck([&lockForm] { return lockForm.LockHolds(); });
  mainApplication.SetSwitchesHandler([&log, &lockForm, &logoffButton](const auto& ASwitches) {
    log.ApplySwitches(ASwitches);
    lockForm.SetSwitches(ASwitches);
    logoffButton.SetSwitches(ASwitches);
    logoffButton.ShowIfNeed(lockForm.isVisible());
  });

  TMainApplication::TStartParameters parameters;
  parameters.ServicePort = commandLine.ServicePort;
  parameters.SessionId = sessionId;
  parameters.LinkKey = std::move(*key);
  parameters.HandedSocket = handedSocket;
  // The service names the session's kind from logind. Under Wayland the grabs
  // reach only XWayland's clients: the cover shows, input is not held.
  if (const char* type = std::getenv("XDG_SESSION_TYPE"); type != nullptr && std::string_view(type) == "wayland") {
    parameters.LockHoldsInput = false;
  }
  // The service starts it for a screen that should be locked: covered at once,
  // and it never ends because the service is slow to answer.
  if (const char* lock = std::getenv(kDeskStartLockVariable)) {
    parameters.StartLock = LockedStatusFromName(lock);
    if (parameters.StartLock == lsUnlocked) parameters.StartLock.reset();
  }
  parameters.ServiceSocket = DeskServiceSocket(!parameters.LockHoldsInput);
  int exitCode = kExitOk;
  try {
    switch (mainApplication.Start(parameters, server)) {
      case TMainApplication::TStartResult::Started:
        logoffButton.ShowIfNeed(lockForm.isVisible());
        followInactivity();
        exitCode = application.exec();
        break;
      case TMainApplication::TStartResult::NoListener:
        Refuse("StationDesk's command server cannot listen");
        exitCode = kExitNoListener;
        break;
      case TMainApplication::TStartResult::NoStatus:
        // The service's connector starts StationDesk again.
        TLogger::Info("The service did not answer the status request; StationDesk ends");
        exitCode = kExitNoStatus;
        break;
      case TMainApplication::TStartResult::NoService:
        Refuse(fmt::format("The station service does not answer on {}; StationDesk ends",
                           TLinkAddress{parameters.ServiceSocket, commandLine.ServicePort}.Text()));
        exitCode = kExitNoService;
        break;
      case TMainApplication::TStartResult::ForeignAnswer:
        Refuse(fmt::format("The answer on {} is not the station service's answer to this session (another "
                           "program may hold the port); StationDesk ends",
                           TLinkAddress{parameters.ServiceSocket, commandLine.ServicePort}.Text()));
        exitCode = kExitNoService;
        break;
    }
  } catch (const std::exception& e) {
    Refuse(std::string("StationDesk failed: ") + e.what());
    exitCode = kExitFailed;
  }
  TGuiThread::Shutdown();
  server.Stop();
  mainApplication.DesktopLocker().SetScreenApplier(nullptr);
  mainApplication.DesktopLocker().SetMessageShower(nullptr);
  mainApplication.SetLockHoldReader(nullptr);
  mainApplication.DesktopLocker().SetHoldCheck(nullptr);
  mainApplication.SetInactivityHandler(nullptr);
  mainApplication.SetSwitchesHandler(nullptr);
  TMainApplication::ReleaseInstance();
  return exitCode;
}
