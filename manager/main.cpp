// kestrum-manager, the administrators' configuration tool: the settings window,
// the unattended setup from "config.ini" and the command-line switches
// (kestrum-manager --help).
#include <cstdio>
#include <string>
#include <vector>

#include "common/logger.h"
#include "manager/command_line.h"
#include "manager/console_log.h"
#include "manager/startup.h"
#include "manager/user_registration.h"
#include "platform/diagnostics.h"

int main(int argc, char** argv) {
  using namespace kestrum;
  const auto switches = TManagerSwitches::Parse(std::vector<std::string>(argv + 1, argv + argc));
  // The process this tool starts for the plug-in's call does only that.
  if (switches.AuthorizeExport) return TUserRegistration::CallExport(*switches.AuthorizeExport);
  if (switches.Help) {
    std::fputs(HelpText().c_str(), stdout);
    return 0;
  }
  TConsoleLoggerHandler console(logInfo);
  platform::SetDiagnosticSink([](std::string_view text) { TLogger::Warning(text); });
  return RunManager(argc, argv, switches);
}
