/*
 * Turns the tool's argument list into switch flags, decides from them and the station's state what
 * the program does first, and holds the usage text. Parse scans each argument once. An argument
 * that is not a recognised switch goes to Others unchanged, so the toolkit still sees its own
 * arguments. DecideStart applies a fixed priority: removing the desktop entry, then registering
 * it, then the unattended setup, then the settings window.
 */
#include "manager/command_line.h"

#include "common/utils.h"

namespace kestrum {

TManagerSwitches TManagerSwitches::Parse(const std::vector<std::string>& AArguments) {
  TManagerSwitches switches;
  for (const auto& argument : AArguments) {
    std::string_view name(argument);
    // Tested before any prefix is stripped, and with letter case. Only this exact lowercase
    // double-dash form carries a value: "--authorize-export=abc" gives "abc", and an empty value
    // still sets the optional.
    if (name.starts_with("--authorize-export=")) {
      switches.AuthorizeExport = std::string(name.substr(std::string_view("--authorize-export=").size()));
      continue;
    }
    // The double dash is tested first, or "--install" would lose one dash and be compared as
    // "-install". With this order, "/Install" and "-INSTALL" both become "Install", which SameText
    // matches.
    if (name.starts_with("--")) {
      name.remove_prefix(2);
    } else if (name.starts_with("-") || name.starts_with("/")) {
      name.remove_prefix(1);
    } else {
      // Plain words keep their original text in Others, and so do unknown switches below, prefix
      // included: "-platform" stays "-platform".
      switches.Others.push_back(argument);
      continue;
    }
    if (SameText(name, "install")) {
      switches.Install = true;
    } else if (SameText(name, "register_cp")) {
      switches.RegisterCp = true;
    } else if (SameText(name, "unregister_cp")) {
      switches.UnregisterCp = true;
    } else if (SameText(name, "register_user")) {
      switches.RegisterUser = true;
    } else if (SameText(name, "unregister_user")) {
      switches.UnregisterUser = true;
    } else if (SameText(name, "help") || name == "h" || name == "?") {
      switches.Help = true;
    } else {
      switches.Others.push_back(argument);
    }
  }
  return switches;
}

// Install and the user switches play no part in this choice. When both entry switches are given,
// unregistering wins. A config file takes priority over the window even when the service is
// missing.
TStartAction DecideStart(const TManagerSwitches& ASwitches, const TStartState& AState) {
  if (ASwitches.UnregisterCp) return TStartAction::UnregisterControlPanel;
  if (ASwitches.RegisterCp) return TStartAction::RegisterControlPanel;
  if (AState.ConfigFileExists) return TStartAction::UnattendedSetup;
  if (AState.ServiceInstalled) return TStartAction::MainWindow;
  return TStartAction::ServiceMissing;
}

std::string HelpText() {
  return "Usage: kestrum-manager [switch ...]\n"
         "The administrators' configuration tool of Kestrum Guard. It runs as root (the desktop\n"
         "entry starts it through pkexec). Switches may be given with \"-\", \"--\" or \"/\" in front,\n"
         "in any letter case, and combined.\n"
         "\n"
         "Without a switch: when \"config.ini\" is in the program data folder, its settings are\n"
         "applied without a window (the unattended setup); otherwise the settings window opens.\n"
         "\n"
         "  -install          register the desktop entry, then open the settings window\n"
         "  -register_cp      register the desktop entry (in /usr/local/share/applications), then\n"
         "                    run the unattended setup when \"config.ini\" exists; no window\n"
         "  -unregister_cp    remove that desktop entry (never a packaged one); no window\n"
         "  -register_user    register the custom-login user through the authorization plug-in\n"
         "                    (libauthorize.so beside this program, Autologon.ini in the program\n"
         "                    data folder); the other switches are processed afterwards\n"
         "  -unregister_user  remove that user through the plug-in; processing continues\n"
         "  -help             this text\n"
         "\n"
         "config.ini, section [Params]: serverip, serverpassword, unlockpassword, and room, model\n"
         "and image (all three) for the automatic registration, logged to Logs/Autoreg.log. The\n"
         "file is deleted afterwards and the station service started again in every case.\n"
         "\n"
         "Exit codes: 0 done; 1 not run as root; 2 the settings window cannot be shown (no\n"
         "display); 3 the station service is not installed; 4 the desktop entry cannot be written\n"
         "or removed; 10 config.ini cannot be read or holds a refused value; 11 the settings were\n"
         "not saved; 12 the automatic registration failed; 13 the station service did not start;\n"
         "14 the settings window could not stop the station service.\n";
}

}  // namespace kestrum
