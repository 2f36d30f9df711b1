// The exports of libauthorize.so, the authorization plug-in shipped with the
// project. Every answer comes from the configuration file
// <root>/etc/kestrum/authorize.conf, read at each call (it is small), and only
// when root owns it and nobody else may write it; without a usable file every
// flag is false.
#include <mutex>
#include <string>
#include <vector>

#include "plugins/authorize/authorize_config.h"
#include "plugins/authorize/autologon_account.h"
#include "plugins/authorize/process_run.h"
#include "plugins/authorize/trusted_file.h"

#define KESTRUM_EXPORT extern "C" __attribute__((visibility("default")))

namespace kestrum::authorize {
namespace {

constexpr std::size_t kMaxConfigSize = 64 * 1024;
constexpr std::size_t kMaxLogoSize = 1024 * 1024;
constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

std::string ConfigPath() { return MachineRoot() + "/etc/kestrum/authorize.conf"; }

TAuthorizeConfig Config() {
  const auto text = ReadTrustedFile(ConfigPath(), kMaxConfigSize, true);
  if (!text) return {};
  TParsedConfig parsed = ParseAuthorizeConfig(*text);
  for (const auto& problem : parsed.Problems) Warn(ConfigPath() + ", " + problem);
  return parsed.Config;
}

// The program's arguments: the user id and the user name, from "<id> <name>".
std::vector<std::string> PostLoginArguments(const std::string& AProgram, const std::string& AText) {
  const auto blank = AText.find(' ');
  if (blank == std::string::npos) return {AProgram, AText, ""};
  return {AProgram, AText.substr(0, blank), AText.substr(blank + 1)};
}

// The logo is read once and kept for the life of the process: the pointer
// handed out stays valid.
struct TLogo {
  std::once_flag Once;
  std::string Data;
};

TLogo& Logo() {
  static TLogo logo;
  std::call_once(logo.Once, [] {
    const std::string path = Config().LoginLogo;
    if (path.empty()) return;
    auto data = ReadTrustedFile(MachineRoot() + path, kMaxLogoSize, false);
    if (!data) return;
    if (data->compare(0, kPngSignature.size(), kPngSignature) != 0) {
      Warn("\"" + path + "\" is not a PNG picture");
      return;
    }
    logo.Data = std::move(*data);
  });
  return logo;
}

}  // namespace
}  // namespace kestrum::authorize

using namespace kestrum::authorize;

KESTRUM_EXPORT bool UseInternalAuthorization(void) { return Config().UseInternalAuthorization; }
KESTRUM_EXPORT bool LocalAdminAutoUnlockScreen(void) { return Config().LocalAdminAutoUnlockScreen; }
KESTRUM_EXPORT bool NoImmediateLoginForVista(void) { return Config().NoImmediateLoginForVista; }
KESTRUM_EXPORT bool ShowLoginFormImmediate(void) { return Config().ShowLoginFormImmediate; }
KESTRUM_EXPORT bool LogoutAfterSleepMode(void) { return Config().LogoutAfterSleepMode; }
KESTRUM_EXPORT bool EnableAccessibilityShortcuts(void) { return Config().EnableAccessibilityShortcuts; }

KESTRUM_EXPORT int LogoffButtonAction(void) { return static_cast<int>(Config().LogoffButtonAction); }

// Starts the configured program with the user id and the user name as two
// arguments, without waiting for it; true when it started, or when no program
// is configured (nothing was to be done).
KESTRUM_EXPORT bool DoPostLoginAction(const char* utf8Text) {
  const std::string program = Config().PostLoginProgram;
  if (program.empty()) return true;
  const std::string path = MachineRoot() + program;
  if (const auto problem = TrustProblem(path)) {
    Warn("post-login program \"" + path + "\" not started: " + *problem);
    return false;
  }
  return RunDetached(PostLoginArguments(path, utf8Text != nullptr ? utf8Text : ""));
}

KESTRUM_EXPORT bool LoginLogo(const unsigned char** data, unsigned long* size) {
  if (data == nullptr || size == nullptr) return false;
  const TLogo& logo = Logo();
  if (logo.Data.empty()) return false;
  *data = reinterpret_cast<const unsigned char*>(logo.Data.data());
  *size = static_cast<unsigned long>(logo.Data.size());
  return true;
}

KESTRUM_EXPORT bool RegisterUser(void) { return RegisterAutologonUser(TAutologonPaths::ForRoot(MachineRoot())); }
KESTRUM_EXPORT bool UnRegisterUser(void) { return UnRegisterAutologonUser(TAutologonPaths::ForRoot(MachineRoot())); }
