/*
 * Decides how the manager starts from its switches, the presence of the unattended config file and
 * whether the station service is installed, then runs that action and returns an exit code.
 * Administrator rights are checked before anything else, including the user registration switches.
 * Only the windowed actions show errors in a box, and only when a display is found. The other
 * actions run under a QCoreApplication without widgets.
 */
#include "manager/startup.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <QApplication>
#include <QCoreApplication>

#include "common/logger.h"
#include "common/service_utils.h"
#include "manager/control_panel.h"
#include "manager/exit_codes.h"
#include "manager/main_form.h"
#include "manager/message_box.h"
#include "manager/unattended_setup.h"
#include "manager/user_registration.h"
#include "platform/platform.h"

namespace kestrum {

namespace {

constexpr const char* kTitle = "Kestrum Guard Manager";

bool HasDisplay() {
  // Any non-empty one of these variables counts as a display, including an explicitly chosen Qt
  // platform.
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

// An error for the administrator: in a box when the start would have shown a
// window and a display is there, else on standard error.
int Fail(int& argc, char** argv, bool AWindowed, const char* AText, int AExitCode) {
  TLogger::Warning(AText);
  if (AWindowed && HasDisplay()) {
    // A QApplication is created here only for the box, and it ends when Fail returns.
    QApplication application(argc, argv);
    QApplication::setApplicationDisplayName(kTitle);
    ShowErrorBox(nullptr, AText);
  }
  return AExitCode;
}

int RegisterEntry() {
  try {
    TControlPanel::Register();
    return kExitDone;
  } catch (const std::exception& error) {
    TLogger::Warning(std::string("The desktop entry could not be written: ") + error.what());
    return kExitEntryFailed;
  }
}

}  // namespace

int RunManager(int& argc, char** argv, const TManagerSwitches& ASwitches) {
  const TStartState state{TUnattendedSetup::ConfigFileExists(),
                          TServiceUtils::IsServiceInstalled(kStationServiceName)};
  const TStartAction action = DecideStart(ASwitches, state);
  // Computed before the privilege check, so that even that failure can choose between a box and
  // the log.
  const bool windowed = action == TStartAction::MainWindow || action == TStartAction::ServiceMissing;

  if (!platform::Current().Accounts().IsCurrentProcessPrivileged()) {
    return Fail(argc, argv, windowed,
                "Local system administrator's privileges are required to run Kestrum Guard Manager.\n\r"
                "Program will now exit.",
                kExitNotAdministrator);
  }
  if (ASwitches.RegisterUser) TUserRegistration::Register();
  if (ASwitches.UnregisterUser) TUserRegistration::UnRegister();

  switch (action) {
    case TStartAction::UnregisterControlPanel:
      try {
        TControlPanel::Unregister();
        return kExitDone;
      } catch (const std::exception& error) {
        TLogger::Warning(error.what());
        return kExitEntryFailed;
      }
    case TStartAction::RegisterControlPanel: {
      QCoreApplication application(argc, argv);
      QCoreApplication::setApplicationName(kTitle);
      const int entry = RegisterEntry();
      // After the entry is registered, an existing config file also runs the unattended setup, and
      // a setup failure code takes precedence over the entry's code.
      if (!TUnattendedSetup::ConfigFileExists()) return entry;
      const int setup = TUnattendedSetup::Run();
      return setup != urDone ? setup : entry;
    }
    case TStartAction::UnattendedSetup: {
      QCoreApplication application(argc, argv);
      QCoreApplication::setApplicationName(kTitle);
      return TUnattendedSetup::Run();
    }
    case TStartAction::MainWindow: {
      // Checked before QApplication is built, because a widget application needs a display.
      if (!HasDisplay()) {
        std::fprintf(stderr, "kestrum-manager: no display for the settings window (see --help for the switches)\n");
        return kExitNoDisplay;
      }
      QApplication application(argc, argv);
      QApplication::setApplicationDisplayName(kTitle);
      // A failed desktop entry is reported, but the window still opens.
      if (ASwitches.Install && RegisterEntry() != kExitDone) {
        ShowErrorBox(nullptr, "The desktop entry could not be written; see the log.");
      }
      TMainForm form;
      form.show();
      return application.exec();
    }
    case TStartAction::ServiceMissing:
      // Falls out of the switch to the service-missing error below, which is shown in a box when a
      // display exists.
      break;
  }
  return Fail(argc, argv, windowed,
              "Kestrum Guard Service is not installed on your system.\n\rReinstall Kestrum Desktop Client.",
              kExitServiceMissing);
}

}  // namespace kestrum
