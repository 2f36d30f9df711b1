#pragma once
// The optional authorization plug-in "libauthorize.so" in the program folder.
// Its presence switches custom logon on; its exports answer the flags that tune
// custom logon. Loaded once; a missing plug-in, a refused one or a missing
// export answers false.
#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/plugins.h"

namespace kestrum {

class TAuthorizePlugin {
 public:
  static constexpr std::string_view FileName = "libauthorize.so";

  // The plug-in beside the running program, through the machine's loader.
  TAuthorizePlugin();
  // The plug-in at path, through the given loader.
  TAuthorizePlugin(std::string path, std::unique_ptr<platform::IPluginLoader> loader);
  TAuthorizePlugin(const TAuthorizePlugin&) = delete;
  TAuthorizePlugin& operator=(const TAuthorizePlugin&) = delete;

  const std::string& Path() const { return FPath; }
  // The file exists (as it was at construction): custom logon is in force.
  bool IsPresent() const { return FPresent; }
  // The file was accepted and loaded.
  bool IsLoaded() const { return FLibrary != nullptr; }

  // Each export is `extern "C" bool Name(void)`, asked anew at every call.
  bool UseInternalAuthorization() const;
  bool LocalAdminAutoUnlockScreen() const;
  bool NoImmediateLoginForVista() const;
  bool ShowLoginFormImmediate() const;
  bool LogoutAfterSleepMode() const;
  bool EnableAccessibilityShortcuts() const;

  // The step after a completed custom login: `extern "C" bool
  // DoPostLoginAction(const char* text)` with the UTF-8 text "<user id> <user
  // name>". nullopt when the plug-in or the export is missing.
  std::optional<bool> DoPostLoginAction(const std::string& text) const;

  // What the logoff button does instead of its own action: `extern "C" int
  // LogoffButtonAction(void)`. nullopt when the plug-in or the export is missing.
  std::optional<int> LogoffButtonAction() const;

  // The login form's logo in place of the built-in one: the PNG bytes from
  // `extern "C" bool LoginLogo(const unsigned char** data, unsigned long* size)`.
  // nullopt when the plug-in or the export is missing, when it answers false or
  // no bytes, or more than kMaxLoginLogoSize.
  static constexpr std::size_t kMaxLoginLogoSize = 4u * 1024u * 1024u;
  std::optional<std::vector<unsigned char>> LoginLogo() const;

 private:
  enum TFlag { flUseInternalAuthorization, flLocalAdminAutoUnlockScreen, flNoImmediateLoginForVista,
               flShowLoginFormImmediate, flLogoutAfterSleepMode, flEnableAccessibilityShortcuts, flCount };
  using TFlagFunction = bool (*)();
  using TPostLoginFunction = bool (*)(const char*);
  using TLogoffButtonFunction = int (*)();
  using TLoginLogoFunction = bool (*)(const unsigned char**, unsigned long*);

  bool Ask(TFlag flag) const;

  std::string FPath;
  bool FPresent = false;
  // Declared before the exports that point into it, so it is unloaded after them.
  std::unique_ptr<platform::IPluginLibrary> FLibrary;
  std::array<TFlagFunction, flCount> FFlags{};
  TPostLoginFunction FPostLogin = nullptr;
  TLogoffButtonFunction FLogoffButton = nullptr;
  TLoginLogoFunction FLoginLogo = nullptr;
};

}  // namespace kestrum
