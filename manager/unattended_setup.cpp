/*
 * Applies the keys of the setup file without a window and can register the station. Run stops the
 * installed station service, calls Apply, then deletes the file and starts the service again,
 * whatever Apply returned. Apply checks the unlock password before anything is written, then
 * writes the server address and password digest to the settings file, then the unlock digest to
 * the key store, and only then registers. Later steps in Run overwrite only urDone, so the first
 * failure stays the exit code.
 */
#include "manager/unattended_setup.h"

#include <cxxabi.h>

#include <cstdlib>
#include <filesystem>
#include <typeinfo>

#include <fmt/format.h>

#include "common/logger.h"
#include "common/server_uri.h"
#include "common/service_utils.h"
#include "common/settings.h"
#include "common/utils.h"
#include "manager/auto_registration.h"
#include "manager/password_digest.h"
#include "manager/settings_fields.h"

namespace kestrum {

namespace {

std::string ClassName(const std::exception& AError) {
  int status = 0;
  // __cxa_demangle returns a malloc'd buffer, hence std::free below; on a nonzero status the
  // mangled typeid name is used as it is.
  char* name = abi::__cxa_demangle(typeid(AError).name(), nullptr, nullptr, &status);
  std::string text = status == 0 && name != nullptr ? name : typeid(AError).name();
  std::free(name);
  return text;
}

// Only whether a password is set: its text is never logged.
std::string SetOrNot(const std::optional<std::string>& AValue, const char* AWhenMissing) {
  if (!AValue) return AWhenMissing;
  // A key that is present but blank logs "(empty)", so the log tells a missing key from an empty
  // one.
  return AValue->empty() ? "(empty)" : "(set)";
}

}  // namespace

std::string TUnattendedSetup::ConfigFileName() { return GetDataFolder() + kConfigFileName; }

bool TUnattendedSetup::ConfigFileExists() {
  std::error_code ec;
  return std::filesystem::exists(ConfigFileName(), ec);
}

TUnattendedResult TUnattendedSetup::Run() {
  TLogger::Info("Start unattended setup");
  TUnattendedResult result = urDone;
  const bool installed = TServiceUtils::IsServiceInstalled(kStationServiceName);
  bool stopped = false;
  try {
    // The file is loaded before the service is stopped, so a file that fails to load throws before
    // any stop is attempted.
    const auto config = TConfigIni::LoadFromFile(ConfigFileName());
    if (installed) {
      std::string reason;
      stopped = TServiceUtils::ServiceStop(kStationServiceName, reason);
      if (!stopped) TLogger::Warning("The station service could not be stopped: " + reason);
    }
    result = Apply(config);
  } catch (const std::exception& error) {
    TLogger::Warning(fmt::format("Deploy Setting error: {} : {}", ClassName(error), error.what()));
    // Any exception from loading, stopping or applying becomes urConfigUnreadable.
    result = urConfigUnreadable;
  }

  // Whatever happened: the file holds passwords, and the station must run.
  std::error_code ec;
  // remove returns false with no error code when the file is already gone; only a real error code
  // counts as a failure.
  if (!std::filesystem::remove(ConfigFileName(), ec) && ec) {
    TLogger::Warning("Could not delete " + ConfigFileName() + ": " + ec.message());
    if (result == urDone) result = urConfigUnreadable;
  }
  if (installed) {
    std::string reason;
    if (!TServiceUtils::ServiceStart(kStationServiceName, reason)) {
      TLogger::Warning("The station service could not be started: " + reason);
      // For example, a failed registration followed by a failed start still exits with 12, not 13.
      if (result == urDone) result = urServiceNotStarted;
    }
  }
  TLogger::Info(fmt::format("Unattended setup ended with {}", static_cast<int>(result)));
  return result;
}

TUnattendedResult TUnattendedSetup::Apply(const TConfigIni& AConfig) {
  // A nullopt from ReadString means the key is absent, which is not the same as an empty value.
  const auto read = [&](const char* key) { return AConfig.ReadString(kSection, key); };
  auto serverIp = read("serverip");
  const auto serverPassword = read("serverpassword");
  const auto unlockPassword = read("unlockpassword");
  const auto room = read("room");
  const auto model = read("model");
  const auto image = read("image");

  // Every value is checked before anything is written.
  if (unlockPassword) {
    TSettingsFields fields;
    fields.UnlockEdited = true;
    fields.UnlockPassword = fields.UnlockConfirm = *unlockPassword;
    // Password and confirmation are set to the same text, so only CheckUnlockPassword's other
    // rules can refuse it.
    if (const auto refused = CheckUnlockPassword(fields)) {
      TLogger::Warning("unlockpassword refused: " + refused->Message + " Nothing was changed.");
      return urConfigUnreadable;
    }
  }
  if (!serverIp) {
    TLogger::Warning(fmt::format("config.ini names no serverip: the server address becomes {}", kDefaultServerAddress));
    serverIp = kDefaultServerAddress;
  }
  TLogger::Info(fmt::format("ServerIp={}, ServerPassword={}", RedactUriPassword(*serverIp),
                            SetOrNot(serverPassword, "(default)")));
  // With no serverpassword key, the password is the key-store value, or kDefaultPassword when that
  // value is absent; only its digest is stored.
  const std::string password =
      serverPassword ? *serverPassword : TUtils::ReadRegistryKeyOr(kDefaultPasswordValue, kDefaultPassword);

  TSettings settings;
  const std::string file = TSettings::DefaultFileName();
  std::error_code ec;
  // An existing settings file is loaded first, so settings this setup does not touch keep their
  // values.
  if (std::filesystem::exists(file, ec)) settings.LoadFromFile(file);
  settings.SetServerUrl(*serverIp);
  settings.SetPasswordHash(PasswordDigest(password));
  if (!settings.SaveSettings(file)) {
    TLogger::Warning("The settings could not be saved to " + file);
    return urSettingsNotSaved;
  }
  if (unlockPassword) {
    try {
      TUtils::WriteRegistryKey(kUnlockPasswordValue, PasswordDigest(*unlockPassword));
    } catch (const std::exception& error) {
      TLogger::Warning(std::string("The unlock password could not be saved: ") + error.what());
      return urSettingsNotSaved;
    }
  }

  // Registration runs only when room, model and image are all given; if any one is missing, it is
  // skipped without an error.
  if (room && model && image) {
    const auto registration = TAutoRegistration::Run({*room, *model, *image});
    if (registration != TAutoRegistrationResult::Registered &&
        registration != TAutoRegistrationResult::AlreadyRegistered) {
      return urRegistrationFailed;
    }
  }
  return urDone;
}

}  // namespace kestrum
