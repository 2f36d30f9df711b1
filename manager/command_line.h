#pragma once
// The tool's command line: switches recognised anywhere, with "-", "--" or "/"
// in front, without regard to letter case, and the start-up decision they make
// together with the station's state.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum {

struct TManagerSwitches {
  bool Install = false;
  bool RegisterCp = false;
  bool UnregisterCp = false;
  bool RegisterUser = false;
  bool UnregisterUser = false;
  bool Help = false;
  // The plug-in call of the process the tool starts for the custom-login user.
  std::optional<std::string> AuthorizeExport;
  // Arguments that are no switch of the tool (Qt's own, for example).
  std::vector<std::string> Others;

  static TManagerSwitches Parse(const std::vector<std::string>& AArguments);
};

// What the program does after the switches for the custom-login user.
enum class TStartAction {
  UnregisterControlPanel,  // then end
  RegisterControlPanel,    // then the unattended setup when "config.ini" exists, then end
  UnattendedSetup,         // then end
  MainWindow,              // with "install": the entry registered first
  ServiceMissing,          // error box, end
};

struct TStartState {
  bool ConfigFileExists = false;
  bool ServiceInstalled = false;
};

TStartAction DecideStart(const TManagerSwitches& ASwitches, const TStartState& AState);

// The text of --help.
std::string HelpText();

}  // namespace kestrum
