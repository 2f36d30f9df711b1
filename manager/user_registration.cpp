/*
 * Starts, and inside the started process performs, a call to the authorization plug-in's register
 * or unregister export. Register and UnRegister check that the needed files exist, then relaunch
 * this executable with the export switch. That process calls CallExport, which loads the plug-in
 * and turns the export's bool into its exit code.
 */
#include "manager/user_registration.h"

#include <filesystem>

#include "common/authorize_plugin.h"
#include "common/logger.h"
#include "common/utils.h"
#include "platform/platform.h"
#include "platform/plugins.h"

namespace kestrum {

namespace {

std::string PluginPath() { return platform::Folders::ProgramFolder() + std::string(TAuthorizePlugin::FileName); }

bool Exists(const std::string& APath) {
  std::error_code ec;
  return std::filesystem::exists(APath, ec);
}

}  // namespace

bool TUserRegistration::Register() {
  // Registering needs both the plug-in and the autologon file in the data folder; unregistering
  // needs only the plug-in.
  if (!Exists(PluginPath()) || !Exists(GetDataFolder() + std::string(kAutologonFile))) return false;
  TLogger::Info("Register user");
  return Start(kRegisterExport);
}

bool TUserRegistration::UnRegister() {
  if (!Exists(PluginPath())) return false;
  TLogger::Info("UnRegister user");
  return Start(kUnRegisterExport);
}

bool TUserRegistration::Start(std::string_view AExport) {
  platform::TLaunchRequest request;
  request.Program = platform::Folders::ExecutablePath();
  // A single argument such as "--authorize-export=RegisterUser".
  request.Arguments = {std::string(kExportSwitch) + std::string(AExport)};
  TLogger::Info("start " + request.Program + " " + request.Arguments.front());
  try {
    platform::Current().Processes().Launch(request);
    // true means only that the launch was made; the export's own result is never awaited.
    return true;
  } catch (const std::exception& error) {
    TLogger::Warning(std::string("Start of the plug-in call failed ") + error.what());
    return false;
  }
}

TUserRegistration::TCallResult TUserRegistration::CallExport(std::string_view AExport) {
  // Only the two known names get through, so the switch cannot make the process call any other
  // symbol of the plug-in.
  if (AExport != kRegisterExport && AExport != kUnRegisterExport) return crUnknownExport;
  const auto library = platform::CreatePluginLoader()->Load(PluginPath());
  if (!library) return crNotLoaded;
  using TExport = bool (*)();
  // The symbol is cast to bool(void), the signature the exports are declared with.
  const auto function = reinterpret_cast<TExport>(library->Symbol(AExport));
  if (function == nullptr) {
    TLogger::Warning("The plug-in " + PluginPath() + " has no export " + std::string(AExport));
    return crNoExport;
  }
  return function() ? crTrue : crFalse;
}

}  // namespace kestrum
