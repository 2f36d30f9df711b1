/*
 * Loads the optional authorization plug-in once, at construction, and resolves its exports into
 * function pointers; every later query calls through those pointers. A missing file, a failed load
 * or a missing symbol leaves a null pointer, and the query then answers false or nullopt. The
 * default constructor looks beside the program through the platform loader; the second takes any
 * path and loader, and a null loader skips loading while still recording whether the file exists.
 */
#include "common/authorize_plugin.h"

#include <filesystem>

#include "platform/folders.h"

namespace kestrum {

namespace {

// In the order of the flag enumeration.
constexpr std::string_view FlagExports[] = {"UseInternalAuthorization", "LocalAdminAutoUnlockScreen",
                                            "NoImmediateLoginForVista", "ShowLoginFormImmediate",
                                            "LogoutAfterSleepMode",     "EnableAccessibilityShortcuts"};

}  // namespace

TAuthorizePlugin::TAuthorizePlugin()
    : TAuthorizePlugin(platform::Folders::ProgramFolder() + std::string(FileName), platform::CreatePluginLoader()) {}

TAuthorizePlugin::TAuthorizePlugin(std::string path, std::unique_ptr<platform::IPluginLoader> loader)
    : FPath(std::move(path)) {
  // Keeps export names paired with TFlag values: a flag added without its name fails to compile.
  static_assert(std::size(FlagExports) == flCount);
  std::error_code ec;
  // The error_code form, so an unreadable path counts as absent instead of throwing.
  FPresent = std::filesystem::is_regular_file(FPath, ec);
  // Without the file there is nothing to load and nothing worth reporting: the
  // plug-in is optional.
  if (!FPresent || !loader) return;
  FLibrary = loader->Load(FPath);
  if (!FLibrary) return;
  for (int flag = 0; flag < flCount; ++flag) {
    // Symbol's untyped address is cast to the flag signature; an absent name leaves that entry
    // null, so Ask answers false for it.
    FFlags[flag] = reinterpret_cast<TFlagFunction>(FLibrary->Symbol(FlagExports[flag]));
  }
  FPostLogin = reinterpret_cast<TPostLoginFunction>(FLibrary->Symbol("DoPostLoginAction"));
  FLogoffButton = reinterpret_cast<TLogoffButtonFunction>(FLibrary->Symbol("LogoffButtonAction"));
  FLoginLogo = reinterpret_cast<TLoginLogoFunction>(FLibrary->Symbol("LoginLogo"));
}

// The null check comes first, so a flag without its export is never called.
bool TAuthorizePlugin::Ask(TFlag flag) const { return FFlags[flag] != nullptr && FFlags[flag](); }

bool TAuthorizePlugin::UseInternalAuthorization() const { return Ask(flUseInternalAuthorization); }
bool TAuthorizePlugin::LocalAdminAutoUnlockScreen() const { return Ask(flLocalAdminAutoUnlockScreen); }
bool TAuthorizePlugin::NoImmediateLoginForVista() const { return Ask(flNoImmediateLoginForVista); }
bool TAuthorizePlugin::ShowLoginFormImmediate() const { return Ask(flShowLoginFormImmediate); }
bool TAuthorizePlugin::LogoutAfterSleepMode() const { return Ask(flLogoutAfterSleepMode); }
bool TAuthorizePlugin::EnableAccessibilityShortcuts() const { return Ask(flEnableAccessibilityShortcuts); }

std::optional<bool> TAuthorizePlugin::DoPostLoginAction(const std::string& text) const {
  if (FPostLogin == nullptr) return std::nullopt;
  return FPostLogin(text.c_str());
}

std::optional<int> TAuthorizePlugin::LogoffButtonAction() const {
  if (FLogoffButton == nullptr) return std::nullopt;
  return FLogoffButton();
}

std::optional<std::vector<unsigned char>> TAuthorizePlugin::LoginLogo() const {
  if (FLoginLogo == nullptr) return std::nullopt;
  const unsigned char* data = nullptr;
  unsigned long size = 0;
  // Rejects a false answer, null data, zero size, or any size over 4 MiB; for example, 4194305
  // bytes gives nullopt.
  if (!FLoginLogo(&data, &size) || data == nullptr || size == 0 || size > kMaxLoginLogoSize) return std::nullopt;
  // A copy: the plug-in's bytes are its own.
  return std::vector<unsigned char>(data, data + size);
}

}  // namespace kestrum
