// The station service: installs or removes itself with INSTALL or UNINSTALL
// (SILENT for no messages), releases the console switch with RELEASECONSOLE (the
// unit's stop hook), prints its usage with HELP, and otherwise runs until its
// stop control.
#include <iostream>
#include <string>
#include <vector>

#include "platform/termination.h"
#include "service/host/keeper_help.h"
#include "service/host/main_service.h"
#include "service/host/station_keeper.h"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv, argv + argc);
  // Nothing else runs: a person at a shell must not start the service by asking.
  if (kestrum::AsksForHelp(arguments)) {
    std::cout << kestrum::KeeperHelpText();
    return 0;
  }
  // Before any thread exists, so only the service's watcher sees the stop signals.
  kestrum::platform::BlockTerminationSignals();
  kestrum::TServiceApplication application(arguments);
  // The unit's stop hook: nothing else runs.
  if (application.HasSwitch("RELEASECONSOLE")) return kestrum::TMainService::ReleaseConsoleSwitch() ? 0 : 1;
  if (!application.DelayInitialize() || application.Installing()) application.Initialize();
  application.SetTitle("Kestrum Guard service");
  application.CreateForm<kestrum::TKestrumStationKeeper>();
  const int exitCode = application.Run();
  kestrum::TProxyStationKeeper::Finish();
  return exitCode;
}
