/*
 * Decides whether the service program was asked for its usage text, and supplies that text. The
 * program prints it and returns before it blocks signals or builds the service, so asking for help
 * starts nothing.
 */
#include "service/host/keeper_help.h"

#include "common/utils.h"

namespace kestrum {

// Starts at index 1 because index 0 is the program's own path. A word with no switch prefix is
// skipped, so a bare "help" is not a request. One matching switch anywhere on the line is enough.
bool AsksForHelp(const std::vector<std::string>& AArguments) {
  for (std::size_t i = 1; i < AArguments.size(); ++i) {
    std::string_view argument(AArguments[i]);
    // "--" is tested before "-", or "--help" would lose only one dash and leave "-help", which
    // matches nothing. Example: "--HELP" becomes "HELP"; "/?" becomes "?".
    if (argument.starts_with("--")) {
      argument.remove_prefix(2);
    } else if (argument.starts_with("-") || argument.starts_with("/")) {
      argument.remove_prefix(1);
    } else {
      continue;
    }
    // "?" has no letter case, so a plain comparison does. "h" and "help" go through SameText,
    // which the header describes as ignoring letter case. "--?" and "/h" also count.
    if (SameText(argument, "help") || SameText(argument, "h") || argument == "?") return true;
  }
  return false;
}

std::string KeeperHelpText() {
  // A fixed literal; each call returns a new copy, and nothing in it depends on settings or the
  // environment.
  return "Usage: stationkeeper [switch ...]\n"
         "The station service of Kestrum Guard. systemd runs it as root, as the unit\n"
         "KestrumStationKeeper.service; without a switch it runs as that service until it is\n"
         "stopped. Switches may be given with \"-\" or \"/\" in front, in any letter case.\n"
         "\n"
         "  -INSTALL         write the unit file and enable it (the service starts at boot), and\n"
         "                   make the lock screen's account kestrum-desk when it is missing; an\n"
         "                   existing unit is refused\n"
         "  -UNINSTALL       disable and remove the unit file (stop the service first)\n"
         "  -SILENT          with -INSTALL or -UNINSTALL: print nothing, the exit code tells\n"
         "  -RELEASECONSOLE  release the switch of virtual consoles: the unit's stop hook, which\n"
         "                   systemd runs once the service has ended, however it ended\n"
         "  -help            this text\n"
         "\n"
         "The running service starts the station's other programs from its own folder: StationDesk\n"
         "(stationdesk), the lock screen and its forms, in every graphical session of the station's\n"
         "users, under the account kestrum-desk; stationnotice, a message the user dismisses, and\n"
         "slnotifier, the countdown of a limited session, in a user's session when the lab server\n"
         "asks for them.\n"
         "\n"
         "Files: the settings (guard.ini) and the log (Logs/ks.log) in\n"
         "/var/lib/Kestrum Inc/Kestrum Guard/; the key store /etc/kestrum-guard/registry.reg.\n"
         "KESTRUM_ROOT puts every machine-wide path below another folder.\n"
         "Log: journalctl -u KestrumStationKeeper.service\n"
         "\n"
         "Exit codes: 0 done; 1 -INSTALL or -UNINSTALL failed, or the console switch could not be\n"
         "released.\n";
}

}  // namespace kestrum
