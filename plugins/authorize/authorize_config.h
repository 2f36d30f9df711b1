#pragma once
// What the shipped authorization plug-in answers, as an administrator wrote it
// in its configuration file: "Name = value" lines, "#" starts a comment.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum::authorize {

// What the logoff button does: the values LogoffButtonAction answers.
enum class TLogoffAction { LogOff = 0, Restart = 1, ShutDown = 2 };

struct TAuthorizeConfig {
  bool UseInternalAuthorization = false;
  bool LocalAdminAutoUnlockScreen = false;
  bool NoImmediateLoginForVista = false;
  bool ShowLoginFormImmediate = false;
  bool LogoutAfterSleepMode = false;
  bool EnableAccessibilityShortcuts = false;
  TLogoffAction LogoffButtonAction = TLogoffAction::LogOff;
  // Absolute paths; empty when not configured.
  std::string LoginLogo;
  std::string PostLoginProgram;
};

struct TParsedConfig {
  TAuthorizeConfig Config;
  // One text per line that was not understood ("line 4: ..."); such a line
  // changes nothing.
  std::vector<std::string> Problems;
};

TParsedConfig ParseAuthorizeConfig(std::string_view AText);

// The name of the shared custom-login account from "Autologon.ini" (section
// [Autologon], "UserName="); nullopt when missing or not a plain account name
// (lower-case letters, digits, "_" and "-", starting with a letter or "_", at
// most 32 characters).
std::optional<std::string> ParseAutologonUser(std::string_view AText);

}  // namespace kestrum::authorize
