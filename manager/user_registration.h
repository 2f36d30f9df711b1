#pragma once
// The custom-login user of the authorization plug-in: "register_user" and
// "unregister_user" call the plug-in's exports `extern "C" bool RegisterUser(void)`
// and `extern "C" bool UnRegisterUser(void)` (which read "Autologon.ini" from the
// program data folder themselves). The call runs in a process of its own, this
// program started again with an argument vector (never a shell) and a switch of
// its own, which loads "libauthorize.so" of the program folder under the same
// ownership rules as the service's plug-in loader; nobody waits for it.
#include <string>
#include <string_view>

namespace kestrum {

class TUserRegistration {
 public:
  // The switch of the process that makes the call: "--authorize-export=<export>".
  static constexpr std::string_view kExportSwitch = "--authorize-export=";
  static constexpr std::string_view kRegisterExport = "RegisterUser";
  static constexpr std::string_view kUnRegisterExport = "UnRegisterUser";
  static constexpr std::string_view kAutologonFile = "Autologon.ini";

  // Start the call when the plug-in (and for registering "Autologon.ini") is
  // there; false when nothing was started or the start failed (logged).
  static bool Register();
  static bool UnRegister();

  // Exit codes of the calling process.
  enum TCallResult : int { crTrue = 0, crFalse = 1, crUnknownExport = 2, crNotLoaded = 3, crNoExport = 4 };
  // The calling process's work: load the plug-in and call the export.
  static TCallResult CallExport(std::string_view AExport);

 private:
  static bool Start(std::string_view AExport);
};

}  // namespace kestrum
