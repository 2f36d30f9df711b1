#pragma once
// The unattended setup: the settings of "config.ini" in the program data folder
// applied without a window (by installers and deployment scripts), optionally
// with the automatic registration of the station. "config.ini" is deleted and
// the station service started again whatever happens, so that a station is
// never left stopped or with its setup file (which holds passwords) behind.
#include <string>

#include "common/service_utils.h"
#include "manager/config_ini.h"

namespace kestrum {

// Exit codes of the setup, each failure its own, so that a script can tell them apart.
enum TUnattendedResult : int {
  urDone = 0,
  urConfigUnreadable = 10,  // "config.ini" could not be read, or a value is refused
  urSettingsNotSaved = 11,  // "guard.ini" or the unlock password could not be written
  urRegistrationFailed = 12,  // the automatic registration did not register the station
  urServiceNotStarted = 13,   // the station service did not start again
};

class TUnattendedSetup {
 public:
  static constexpr const char* kConfigFileName = "config.ini";
  static constexpr const char* kSection = "Params";
  // Written when "config.ini" names no server: an address of the loopback range
  // that reaches no lab server.
  static constexpr const char* kDefaultServerAddress = "127.0.0.1";
  // The key-store value that holds the connection password used when
  // "config.ini" names none, and its default.
  static constexpr const char* kDefaultPasswordValue = "DefaultServerPassword";
  static constexpr const char* kDefaultPassword = "HiddenKeyValue";

  // "<program data folder>/config.ini".
  static std::string ConfigFileName();
  static bool ConfigFileExists();

  // Runs the whole setup; the first failure decides the result.
  static TUnattendedResult Run();

 private:
  static TUnattendedResult Apply(const TConfigIni& AConfig);
};

}  // namespace kestrum
